#pragma once

#include <memory>

#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "gui/windows/widgets/ControlBackground.h"
#include "platform/ui/window/Wnd.h"

// One picture of the picture cache at its own size, on the background of
// the control rule. Not a layout item. Window thread only.
class CStaticPng : public platform::ui::Wnd {
 public:
  CStaticPng();

  bool Create(CPoint position, platform::ui::Wnd* parent);
  // Takes the picture's size (resizing only when it differs) and repaints.
  void SetImageById(unsigned id);
  void SetPosition(CPoint position);
  void SetVisible(bool visible);
  // Also switches to the solid background.
  void SetBackgroundColor(platform::ui::ColorRef color);
  void SetBackgroundMode(int mode);
  void SetParentBackground(CGradientCdc* provider);
  CSize GetSize() const { return size_; }
  CPoint GetPosition() const { return position_; }
  int GetBottom() const { return position_.y + size_.cy; }

  // Paints the whole control; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client);

 protected:
  void OnPaint(platform::ui::Canvas& canvas) override { OnDraw(canvas, GetClientRect()); }
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  std::shared_ptr<IDrawableImage> image_;
  CPoint position_;
  CSize size_;
  bool visible_ = true;
  CControlBackground background_;
};
