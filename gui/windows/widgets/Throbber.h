#pragma once

#include <array>
#include <memory>

#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "gui/windows/widgets/ControlBackground.h"
#include "platform/ui/window/Wnd.h"

// The busy indicator of the sign-in pages: four pictures in turn, one step
// per tick of its 200 ms window timer while it is visible; hiding keeps the
// frame it showed. Window thread only.
class CThrobber : public platform::ui::Wnd {
 public:
  static constexpr unsigned kFrameTimer = 1;
  static constexpr unsigned kFrameMilliseconds = 200;

  CThrobber();
  ~CThrobber() override;

  // The first frame set with `first_set`, else the second; as large as the
  // largest frame.
  bool Create(CPoint position, platform::ui::Wnd* parent, bool first_set);
  // The frames of the set and the size they need, without the window.
  void LoadFrames(bool first_set);
  void SetVisible(bool visible);
  void SetPosition(CPoint position);
  // Also switches to the solid background.
  void SetBackgroundColor(platform::ui::ColorRef color);
  void SetBackgroundMode(int mode);
  void SetParentBackground(CGradientCdc* provider);

  // One tick of the timer `id`: the window's timer delivers it, and tests
  // drive it as their clock. Other ids do nothing.
  void OnTimer(unsigned id);
  int CurrentFrame() const { return frame_; }
  bool IsRunning() const { return timer_ != 0; }
  CSize GetSize() const { return size_; }
  const std::shared_ptr<IDrawableImage>& Frame(int index) const { return frames_[index]; }

  // Paints the whole control; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override { OnDraw(canvas, GetClientRect()); }
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  bool StartTimer();
  void StopTimer();

  std::array<std::shared_ptr<IDrawableImage>, 4> frames_;
  int frame_ = 0;
  unsigned timer_ = 0;
  CPoint position_;
  CSize size_;
  bool visible_ = true;
  CControlBackground background_;
};
