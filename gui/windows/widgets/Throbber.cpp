/*
 * Cycles four cached pictures with a window timer that runs only while the control exists and is
 * visible. Create loads the frames and then opens the window, whose kCreate message starts the
 * timer; each kTimer message steps frame_ and asks for a repaint. SetVisible starts and stops the
 * timer afterwards, and timer_ is 0 whenever it is stopped.
 */
#include "gui/windows/widgets/Throbber.h"

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/canvas/SystemColors.h"

namespace msg = platform::ui::msg;

CThrobber::CThrobber() : background_(GetSysColorRgb(platform::ui::sys_color::kButtonFace)) {}

CThrobber::~CThrobber() { StopTimer(); }

bool CThrobber::Create(CPoint position, platform::ui::Wnd* parent, bool first_set) {
  position_ = position;
  // The window is opened with size_, so the frames must be loaded first.
  LoadFrames(first_set);
  namespace style = platform::ui::style;
  return Wnd::Create(parent, platform::ui::Rect::FromOriginSize(position_, size_),
                     style::kChild | (visible_ ? style::kVisible : 0), u"CThrobber");
}

void CThrobber::LoadFrames(bool first_set) {
  static constexpr unsigned kFirst[] = {1067, 1066, 1065, 1064};
  static constexpr unsigned kSecond[] = {1071, 1070, 1069, 1068};
  const unsigned* ids = first_set ? kFirst : kSecond;
  size_ = {};
  for (int i = 0; i < 4; ++i) {
    frames_[i] = GetImageCache().GetImage(ids[i]);
    const CSize frame = frames_[i]->GetSize();
    // Width and height grow separately: frames of 20x16 and 18x20 would give 20x20.
    size_ = {std::max(size_.cx, frame.cx), std::max(size_.cy, frame.cy)};
  }
}

platform::ui::LRESULT CThrobber::WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) {
  if (message == msg::kCreate) {
    const platform::ui::LRESULT result = Wnd::WindowProc(message, w, l);
    // The base class goes first; -1 means that creation failed, and no timer is started then.
    if (result != -1 && visible_) StartTimer();
    return result;
  }
  if (message == msg::kTimer) OnTimer(static_cast<unsigned>(w));
  return Wnd::WindowProc(message, w, l);
}

bool CThrobber::StartTimer() {
  // Clears timer_ as well, so a failed SetTimer leaves it 0 and IsRunning tells the truth.
  StopTimer();
  if (SetTimer(kFrameTimer, kFrameMilliseconds)) timer_ = kFrameTimer;
  return timer_ != 0;
}

void CThrobber::StopTimer() {
  if (timer_ != 0) {
    KillTimer(timer_);
    timer_ = 0;
  }
}

void CThrobber::OnTimer(unsigned id) {
  // The second test matters for id 0, which would otherwise match a stopped timer.
  if (id != timer_ || timer_ == 0) return;
  frame_ = (frame_ + 1) % 4;
  Invalidate();
}

void CThrobber::SetVisible(bool visible) {
  if (visible == visible_) return;
  ShowWindow(visible);
  visible_ = visible;
  // Without a window the flag alone is kept, and kCreate acts on it later.
  if (!Exists()) return;
  if (visible) {
    StartTimer();
  } else {
    StopTimer();
  }
}

void CThrobber::SetPosition(CPoint position) {
  MoveControl(*this, position);
  position_ = position;
}

void CThrobber::SetBackgroundColor(platform::ui::ColorRef color) { background_.SetColor(color); }

void CThrobber::SetBackgroundMode(int mode) {
  background_.SetMode(mode);
  Invalidate();
}

void CThrobber::SetParentBackground(CGradientCdc* provider) {
  background_.SetProvider(provider);
  Invalidate();
}

void CThrobber::OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client) {
  background_.Paint(canvas, *this, position_, client);
  // Before LoadFrames the slots are null and only the background is painted.
  if (frames_[frame_]) frames_[frame_]->Draw(canvas, 0, 0);
}
