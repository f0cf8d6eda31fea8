/*
 * Turns presses and drags on the bar into scroll messages for the parent window. The bar does not
 * move its own axis: it sends a code, the parent reads TrackPosition, scrolls, and hands the new
 * axis back through SetAxis, which repaints the thumb. A drag position must therefore be stored
 * before its message is sent.
 */
#include "gui/windows/list/ListScrollBar.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {
constexpr ColorRef kTrackColor = 0xF0F0F0;
constexpr ColorRef kThumbColor = 0xC1C1C1;
constexpr ColorRef kDraggedThumbColor = 0xA8A8A8;
// The thumb is narrower than the track by this much on each side.
constexpr int kThumbInset = 3;
}  // namespace

bool CListScrollBar::Create(Wnd* parent) { return Wnd::Create(parent, {}, style::kChild); }

void CListScrollBar::SetAxis(const ScrollAxis& axis, int content) {
  axis_ = axis;
  content_ = content;
  if (Exists()) Invalidate();
}

int CListScrollBar::Track() const {
  if (!Exists()) return 0;
  const Rect client = GetClientRect();
  return vertical_ ? client.Height() : client.Width();
}

int CListScrollBar::Along(LPARAM l) const {
  const Point point = PointFromLParam(l);
  return vertical_ ? point.y : point.x;
}

void CListScrollBar::Press(int at) {
  const ThumbSpan thumb = Thumb();
  if (thumb.length == 0) return;
  // With a thumb from 40 and 30 long, a press at 39 pages up, one at 70 pages down, and 40 to 69
  // start a drag.
  if (at < thumb.start) {
    Send(scroll_code::kPageUp);
  } else if (at >= thumb.start + thumb.length) {
    Send(scroll_code::kPageDown);
  } else {
    dragging_ = true;
    // Keeps the held point under the mouse: grabbed 10 along the thumb, a move to 65 puts its
    // start at 55.
    grab_ = at - thumb.start;
    drag_position_ = axis_.pos;
    // With the capture, moves and the release arrive here even when the mouse has left the bar.
    SetCapture();
    Invalidate();
  }
}

void CListScrollBar::Send(int code) {
  if (Wnd* parent = GetParent()) parent->SendMessage(vertical_ ? kVScrollMessage : kHScrollMessage, code, 0);
}

LRESULT CListScrollBar::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kLButtonDown:
      Press(Along(l));
      return 0;
    case msg::kMouseMove:
      if (dragging_) {
        drag_position_ = PositionForThumb(axis_, content_, Track(), Along(l) - grab_);
        Send(scroll_code::kThumbTrack);
      }
      return 0;
    case msg::kLButtonUp:
      if (dragging_) {
        drag_position_ = PositionForThumb(axis_, content_, Track(), Along(l) - grab_);
        // Sent while dragging_ is still true, as TrackPosition would otherwise return the axis
        // position instead of the drop position.
        Send(scroll_code::kThumbPosition);
        dragging_ = false;
        ReleaseCapture();
        Send(scroll_code::kEndScroll);
        Invalidate();
      }
      return 0;
    // Losing the capture ends the drag without a final position; the list stays where the last
    // tracked move left it.
    case msg::kCaptureChanged:
      dragging_ = false;
      Invalidate();
      return 0;
    default:
      return Wnd::WindowProc(message, w, l);
  }
}

void CListScrollBar::OnPaint(Canvas& canvas) {
  const Rect client = GetClientRect();
  canvas.FillRect(client, kTrackColor);
  const ThumbSpan thumb = Thumb();
  if (thumb.length == 0) return;
  // The inset applies across the bar only: 17 thick leaves a thumb 11 wide.
  const Rect rect = vertical_ ? Rect{client.left + kThumbInset, thumb.start, client.right - kThumbInset,
                                     thumb.start + thumb.length}
                              : Rect{thumb.start, client.top + kThumbInset, thumb.start + thumb.length,
                                     client.bottom - kThumbInset};
  canvas.FillRect(rect, dragging_ ? kDraggedThumbColor : kThumbColor);
}

}  // namespace tarvo::gui
