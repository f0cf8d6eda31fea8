/*
 * Runs a message bar that slides to its place on a timer and offers a close button while the mouse
 * is over it. Create stores the geometry and colours first, because the create message already
 * uses them to build the button and start the slide. Each slide tick moves the bar one step and
 * posts a notice to the parent, as does each show or hide message. A second timer polls the cursor
 * and hides the close button once the mouse has left.
 */
#include "gui/windows/widgets/Notification.h"

#include "common/Core/Logging.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"

using platform::ui::Canvas;
using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;

CNotification::CNotification() { SetType(kInformation); }

void CNotification::SetType(int type) {
  struct Colors {
    platform::ui::ColorRef background, border, text;
    int scheme;
  } static constexpr kTypes[] = {
      {0xFDDDBB, 0xE3C6A7, 0x353535, 2},  // information
      {0x8787FF, 0x8787FF, 0xFFFFFF, 0},  // error
      {0x7B7BFD, 0x6E6EE3, 0x353535, 3},  // warning
  };
  // An unknown type changes only the close button's scheme; the type and colours keep their
  // previous values, which the constructor first set to information.
  if (type < 0 || type > 2) {
    close_scheme_ = 2;
    return;
  }
  type_ = type;
  background_ = kTypes[type].background;
  border_ = kTypes[type].border;
  text_color_ = kTypes[type].text;
  close_scheme_ = kTypes[type].scheme;
}

CNotification* CNotification::Create(int type, std::u16string text, const Rect& rect, platform::ui::Wnd* parent) {
  SetType(type);
  text_ = std::move(text);
  size_ = rect.GetSize();
  target_ = rect.TopLeft();
  position_ = {rect.left, -size_.cy};
  // A fifth of the way per tick, rounded toward zero. A bar 40 high with its target at 0 starts at
  // -40 and moves 8 per tick, arriving on the fifth. At height 38 the step is 7, so the fifth tick
  // reaches -3 and the sixth ends the slide.
  step_ = (target_.y - position_.y) / 5;
  namespace style = platform::ui::style;
  if (!Wnd::Create(parent, Rect::FromOriginSize(position_, size_), style::kChild | (visible_ ? style::kVisible : 0),
                   u"CNotification")) {
    return nullptr;
  }
  font_.Create(ScaleY(12), false, false);
  // The text keeps 20 units free on the left, 30 for the close button and 10 as a gap, all scaled.
  // Unscaled, a bar 400 wide leaves 340.
  text_size_ = {size_.cx - ScaleX(20) - ScaleX(30) - ScaleX(10), font_.GetTextExtent(text_).cy};
  text_position_ = {ScaleX(20), (size_.cy - text_size_.cy) / 2};
  return this;
}

void CNotification::SetSize(CSize size) {
  ResizeControl(*this, size);
  size_ = size;
  text_size_ = {size_.cx - ScaleX(20) - ScaleX(30) - 2 * ScaleX(10), text_size_.cy};
  text_position_ = {ScaleX(20), (size_.cy - text_size_.cy) / 2};
  const CSize button = close_.GetSize();
  // Keeps the close button at the right edge and vertically centred in the new height.
  close_.SetPosition({size_.cx - button.cx, (size_.cy - button.cy) / 2});
  Invalidate();
}

void CNotification::Hide() {
  SetVisible(false);
  // Stopping the slide leaves the position where it was, so a bar hidden halfway does not keep
  // moving unseen.
  StopTimer(kSlideTimer);
}

void CNotification::SetVisible(bool visible) {
  if (visible == visible_) return;
  // Showing or hiding leads to a notice that is posted, not sent, so the parent handles it after
  // the flag below has changed and GetBottom gives the new value.
  ShowWindow(visible);
  visible_ = visible;
  if (!visible) close_.SetVisible(false);
}

void CNotification::SetEnable(bool enable) {
  if (enable == enabled_) return;
  EnableWindow(enable);
  enabled_ = enable;
  if (!enable) close_.EnableWindow(false);
}

void CNotification::SetPosition(CPoint position) {
  MoveControl(*this, position);
  position_ = position;
}

void CNotification::ShowCloseButton(bool allowed) {
  close_allowed_ = allowed;
  if (!allowed) close_.SetVisible(false);
}

void CNotification::PostMessageToParent() {
  if (!GetParent()) return;
  TARVO_LOGGER(log);
  log.Debug("CNotification::PostMessageToParent");
  GetParent()->PostMessage(UWM_NOTIFICATION_CHANGED, 0, 0);
}

void CNotification::StartTimer(unsigned id) {
  // Stopping first makes a repeated start begin a fresh period. The member is set only if the
  // timer was really created, so zero means not running.
  StopTimer(id);
  const unsigned period = id == kSlideTimer ? kSlideMilliseconds : kHoverMilliseconds;
  if (SetTimer(id, period)) (id == kSlideTimer ? slide_timer_ : hover_timer_) = id;
}

void CNotification::StopTimer(unsigned id) {
  unsigned& timer = id == kSlideTimer ? slide_timer_ : hover_timer_;
  if (timer != 0) {
    KillTimer(timer);
    timer = 0;
  }
}

void CNotification::OnTimer(unsigned id) {
  // A tick can still be queued after its timer was killed; the check on the stored id drops it.
  if (id == kSlideTimer && slide_timer_ != 0) {
    int y = position_.y + step_;
    // Ends the slide in either direction once the target is reached or passed, and at once when
    // the step is 0, as for distances under 5. The assignment below then removes any overshoot.
    if (step_ == 0 || (step_ < 0 && y <= target_.y) || (step_ > 0 && y >= target_.y)) {
      y = target_.y;
      StopTimer(kSlideTimer);
    }
    SetPosition({position_.x, y});
    Invalidate();
    PostMessageToParent();
  } else if (id == kHoverTimer && hover_timer_ != 0) {
    // The test uses the whole bar in screen coordinates, so a cursor over the close button still
    // counts as inside.
    if (!GetScreenRect().Contains(GetCursorPos())) {
      close_.SetVisible(false);
      StopTimer(kHoverTimer);
    }
  }
}

LRESULT CNotification::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kCreate: {
      const LRESULT result = Wnd::WindowProc(message, w, l);
      if (result == -1) return result;
      close_.SetVisible(false);
      close_.Create(close_scheme_, CODImageHoverButton::kBothLines,
                    Rect::FromOriginSize({size_.cx - ScaleX(30), 0}, ScaledSize(30, 30)), this, kCloseButtonId);
      if (slide_in_) {
        StartTimer(kSlideTimer);
        // Without a timer no tick would ever bring the bar down, so it goes straight to its
        // target.
        if (slide_timer_ == 0) SetPosition(target_);
      }
      return result;
    }
    case msg::kCommand:
      if (platform::ui::CommandId(w) == kCloseButtonId &&
          platform::ui::CommandCode(w) == platform::ui::notify::kButtonClicked) {
        Hide();
        return 0;
      }
      break;
    case msg::kShowWindow:
      PostMessageToParent();
      break;
    case msg::kMouseMove:
      if (close_allowed_) {
        close_.SetVisible(true);
        StartTimer(kHoverTimer);
      }
      break;
    case msg::kTimer:
      OnTimer(static_cast<unsigned>(w));
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

void CNotification::DrawBackground(Canvas& canvas, const Rect& client) {
  canvas.FillRect(client, background_);
  const int pen = ScaleY(1);
  // With a pen of 1 and a client height of 40, the top line fills row 0 and the bottom line row
  // 39.
  canvas.FillRect({0, pen - 1, client.Width(), 2 * pen - 1}, border_);
  canvas.FillRect({0, client.Height() - 1, client.Width(), client.Height() - 1 + pen}, border_);
}

void CNotification::OnDraw(Canvas& canvas, const Rect& client) {
  DrawBackground(canvas, client);
  canvas.SetFont(font_.Spec());
  canvas.SetTextColor(text_color_);
  canvas.TextOut(text_position_, text_);
}
