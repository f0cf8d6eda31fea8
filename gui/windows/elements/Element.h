#pragma once

#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/canvas/Canvas.h"

// What every windowless element shares: it stores its top-left corner, has
// no children to lay out, and tells its layout when its visibility or
// enabled state really changes. The host paints it with Draw, into its
// off-screen buffer; a hidden element draws nothing.
class CElement : public ILayoutItem {
 public:
  void SetPosition(CPoint position) override { position_ = position; }
  CPoint GetPosition() override { return position_; }
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

  virtual void Draw(platform::ui::Canvas& canvas) = 0;

 protected:
  CPoint position_;
  bool visible_ = true;
  bool enabled_ = true;
};
