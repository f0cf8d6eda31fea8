#pragma once

#include <array>
#include <memory>

#include "gui/windows/GradientCdc.h"
#include "gui/windows/widgets/ODButton.h"

// The sign-in button: each look paints a shaded background and a shaded
// two-pixel frame instead of flat colours, and no focus frame.
class CGradientLoginButton : public CODButton {
 public:
  CGradientLoginButton();

  void InitColors() override;
  // Also gives every gradient the new size.
  void SetSize(CSize size) override;
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
              const platform::ui::OwnerDrawState& state) override;

 private:
  struct Look {
    std::unique_ptr<CGradientCdc> background;
    std::unique_ptr<CGradientCdc> border;
    platform::ui::ColorRef text = 0;
  };
  std::array<Look, 4> looks_;
};
