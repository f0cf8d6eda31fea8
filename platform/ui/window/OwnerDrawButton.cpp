/*
 * Turns mouse, focus and enable messages into two flags, pressed_ and hot_, and repaints from
 * them. WindowProc changes the flags and invalidates; the paint that follows hands State() to the
 * derived DrawItem. A press holds the mouse capture until the button goes up or the capture is
 * lost, and every message still goes on to Wnd::WindowProc.
 */
#include "platform/ui/window/OwnerDrawButton.h"

namespace platform::ui {

OwnerDrawState OwnerDrawButton::State() const {
  OwnerDrawState state;
  state.disabled = !IsWindowEnabled();
  state.hot = hot_;
  // A press dragged off the button shows as released, and as pressed again when the mouse comes
  // back.
  state.selected = pressed_ && hot_;
  state.focus = GetFocus() == this;
  return state;
}

void OwnerDrawButton::OnPaint(Canvas& canvas) { DrawItem(canvas, GetClientRect(), State()); }

LRESULT OwnerDrawButton::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kMouseMove: {
      const bool inside = GetClientRect().Contains(PointFromLParam(l));
      if (inside) {
        TrackMouseLeave();  // again after a capture, whose crossing used it up
      }
      if (inside != hot_) {
        hot_ = inside;
        Invalidate();
      }
      break;
    }
    case msg::kMouseLeave:
      if (hot_) {
        hot_ = false;
        Invalidate();
      }
      break;
    case msg::kLButtonDown:
      if (IsWindowEnabled()) {
        pressed_ = true;
        hot_ = true;
        SetCapture();
        Invalidate();
      }
      break;
    case msg::kLButtonUp:
      if (pressed_) {
        // Cleared before ReleaseCapture, which sends kCaptureChanged back here at once; that case
        // then finds no press to cancel.
        pressed_ = false;
        const bool inside = GetClientRect().Contains(PointFromLParam(l));
        if (GetCapture() == this) {
          ReleaseCapture();
        }
        Invalidate();
        if (inside && GetParent()) {
          GetParent()->SendMessage(msg::kCommand, CommandWParam(GetDlgCtrlID(), notify::kButtonClicked), Handle());
        }
      }
      break;
    case msg::kCaptureChanged:
      if (pressed_) {
        pressed_ = false;  // the press was taken away
        Invalidate();
      }
      break;
    case msg::kSetFocus:
    case msg::kKillFocus:
    case msg::kEnable:
      Invalidate();
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

}  // namespace platform::ui
