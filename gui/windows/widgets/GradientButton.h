#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/widgets/ButtonDrawing.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/OwnerDrawButton.h"

// A push button with a caption that paints a vertical two-colour gradient
// in its normal, pressed and hover looks and a flat colour when disabled,
// with a one-pixel frame and, when asked at creation, a focus frame. A
// click reaches the parent as the button-clicked command. Window thread
// only.
class CWGradientButton : public platform::ui::OwnerDrawButton, public CControlItem {
 public:
  struct Gradient {
    platform::ui::ColorRef top = 0;
    platform::ui::ColorRef bottom = 0;
  };

  CWGradientButton();

  // False when the window cannot be created; the focus frame then stays off.
  bool Create(platform::ui::Wnd* parent, int id, bool draw_focus_rect);
  void SetText(std::u16string text);
  // Fills the colour set; Create runs it.
  virtual void InitColors();
  // Paints for `state`; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
              const platform::ui::OwnerDrawState& state);

 protected:
  void DrawItem(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
                const platform::ui::OwnerDrawState& state) override;

  // By look: normal, pressed, disabled, hover.
  platform::ui::ColorRef text_colors_[4] = {};
  platform::ui::ColorRef border_ = 0;
  platform::ui::ColorRef disabled_background_ = 0;
  platform::ui::ColorRef disabled_border_ = 0;
  // By look; the disabled entry is not used.
  Gradient gradients_[4];

 private:
  std::u16string caption_ = u" ";
  CFontX font_;
  bool draw_focus_rect_ = false;
};

// The darker variant the pages use.
class CWGradientButtonDark : public CWGradientButton {
 public:
  void InitColors() override;
};
