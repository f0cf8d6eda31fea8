#pragma once

#include <unordered_set>

#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui {

class CItemBase;

// The common parent of a list's row windows; it draws nothing (the rows and
// the list's last filler cover it).
//
// Moving a child window makes the toolkit search the parent's children one
// by one, so a row coming or going at the top of a thousand would cost a
// frame in window moves alone. The rows below stay where the eye cannot
// see them: a row whose window is out of sight at its old place and at its
// new one is only moved when the plate scrolls or its view grows enough to
// show either place. Sight is the parent's client area with a page of
// margin above and below.
class CBasePlate : public platform::ui::Wnd {
 public:
  ~CBasePlate() override;
  bool Create(platform::ui::Wnd* parent);

  // Whether rows at these vertical spans may stay unmoved.
  bool OutOfSight(int top, int bottom) const;
  // The row's window waits until it comes into sight.
  void Defer(CItemBase& row) { deferred_.insert(&row); }
  void Forget(CItemBase& row) { deferred_.erase(&row); }
  // Moves the waiting rows that came into sight; the list calls it when
  // its view may have grown.
  void PlaceRowsInSight();
  size_t DeferredCount() const { return deferred_.size(); }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }
  void OnPaint(platform::ui::Canvas&) override {}

 private:
  void UpdateSight();

  // In the plate's coordinates; all of it until the plate has a parent.
  int sight_top_ = 0;
  int sight_bottom_ = 0;
  bool sight_known_ = false;
  std::unordered_set<CItemBase*> deferred_;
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
