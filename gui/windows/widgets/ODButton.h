#pragma once

#include <array>
#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/widgets/ButtonDrawing.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/OwnerDrawButton.h"

// The font height of the text buttons, which the pages also size their
// buttons with (CalcButtonWidth).
int GetODButtonFontHeight();

// A push button with a caption that paints itself in four looks (normal,
// pressed, disabled, hover), each a background, a border and a text
// colour; the subclasses only fill in their colour set. A click reaches
// the parent as the button-clicked command with the control id. Window
// thread only.
class CODButton : public platform::ui::OwnerDrawButton, public CControlItem {
 public:
  struct LookColors {
    platform::ui::ColorRef background = 0;
    platform::ui::ColorRef border = 0;
    platform::ui::ColorRef text = 0;
  };

  CODButton();

  // An empty rectangle keeps the current size. False when the window
  // cannot be created; the setters then only store.
  bool Create(std::u16string_view caption, const platform::ui::Rect& rect, platform::ui::Wnd* parent, int id);
  // Fills the colour set; Create runs it.
  virtual void InitColors();
  // Paints the whole button for `state`; also what a headless test calls.
  virtual void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
                      const platform::ui::OwnerDrawState& state);

  const LookColors& Colors(ButtonLook look) const { return colors_[look]; }
  const std::u16string& Caption() const { return caption_; }
  // A new caption in the same size; repaints.
  void SetCaption(std::u16string caption);

 protected:
  void DrawItem(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
                const platform::ui::OwnerDrawState& state) override;
  void SetColors(ButtonLook look, LookColors colors) { colors_[look] = colors; }
  // The caption centred on one line in the button's font.
  void DrawCaption(platform::ui::Canvas& canvas, const platform::ui::Rect& rect, platform::ui::ColorRef color);

 private:
  std::array<LookColors, 4> colors_{};
  std::u16string caption_;
};

// The colour sets of the pages' and rows' text buttons.
class CBlueButton : public CODButton {
 public:
  void InitColors() override;
};
class CGrayButton : public CODButton {
 public:
  void InitColors() override;
};
class CBlueButtonVlm : public CODButton {
 public:
  void InitColors() override;
};
class CGrayButtonVlm : public CODButton {
 public:
  void InitColors() override;
};

// The two text buttons of an invitation: their caption and size are fixed.
class CInviteButton : public CODButton {
 public:
  // The size argument is not used: the button is ScaledSize(180, 56).
  bool Create(CPoint position, CSize size, platform::ui::Wnd* parent, int id);
  void InitColors() override;

 protected:
  virtual int CaptionId() const = 0;
  virtual platform::ui::ColorRef CaptionColor() const = 0;
};
class ODConnectInvite : public CInviteButton {
 protected:
  int CaptionId() const override;
  platform::ui::ColorRef CaptionColor() const override { return 0xFF7A00; }
};
class ODDeclineInvite : public CInviteButton {
 protected:
  int CaptionId() const override;
  platform::ui::ColorRef CaptionColor() const override { return 0x1A1ABD; }
};
