#pragma once

#include "gui/windows/GradientCdc.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/window/Wnd.h"

// The background a control paints under its content, in this order of
// precedence: the pixels of the page's gradient at the control's place,
// what the parent shows under the control (mode 1), or a solid colour
// (mode 2). The parent paints its part into the control's canvas at each
// paint: the toolkit cannot show a parent's pixels through a child. Window
// thread only.
class CControlBackground {
 public:
  static constexpr int kParentMode = 1;
  static constexpr int kSolidMode = 2;

  explicit CControlBackground(platform::ui::ColorRef color) : color_(color) {}

  // Also switches to the solid mode.
  void SetColor(platform::ui::ColorRef color) {
    color_ = color;
    mode_ = kSolidMode;
  }
  platform::ui::ColorRef Color() const { return color_; }
  void SetMode(int mode) { mode_ = mode; }
  int Mode() const { return mode_; }
  // Not owned; null removes it.
  void SetProvider(CGradientCdc* provider) { provider_ = provider; }

  // Paints `client` of `window`, which lies at `position` of its parent.
  void Paint(platform::ui::Canvas& canvas, platform::ui::Wnd& window, CPoint position,
             const platform::ui::Rect& client) const;

 private:
  platform::ui::ColorRef color_;
  int mode_ = kParentMode;
  CGradientCdc* provider_ = nullptr;
};

