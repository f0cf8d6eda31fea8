#pragma once

#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui {

// The common parent of a list's row windows; it draws nothing (the rows and
// the list's last filler cover it).
class CBasePlate : public platform::ui::Wnd {
 public:
  bool Create(platform::ui::Wnd* parent);

 protected:
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }
  void OnPaint(platform::ui::Canvas&) override {}
};

// A layout item whose width is a share of its parent layout's inner width,
// kept between a minimum and a maximum (the minimum wins).
class CHLinearSpacer : public ILayoutItem {
 public:
  CHLinearSpacer() = default;
  CHLinearSpacer(int min_width, int max_width, float fraction)
      : min_width_(min_width), max_width_(max_width), fraction_(fraction) {}

  void SetPosition(CPoint position) override { position_ = position; }
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override { height_ = size.cy; }
  CSize GetSize() override { return {Width(), height_}; }
  CSize GetMinSize() override { return {min_width_, 0}; }
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

 private:
  int Width();

  CPoint position_;
  int height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  int min_width_ = 0;
  int max_width_ = 0;
  float fraction_ = 0;
};

}  // namespace tarvo::gui
