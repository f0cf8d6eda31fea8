#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/widgets/ButtonDrawing.h"
#include "gui/windows/widgets/ControlBackground.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/OwnerDrawButton.h"

// The clickable text link of the pages and panels: only its caption, in
// the colour of its look, optionally underlined, with the hand cursor while
// enabled, on the background of the control rule. A click reaches the
// parent as the button-clicked command with the control id. Window thread
// only.
class CHyperlink : public platform::ui::OwnerDrawButton, public CControlItem {
 public:
  CHyperlink();

  // Take effect at Create and at the next paint.
  void SetFontHeight(int height) { font_height_ = height; }
  void SetUnderline(bool underline) { underline_ = underline; }
  // Sets the default colours (replacing any set before), the font and the
  // size of the caption. False when the window cannot be created.
  bool Create(std::u16string caption, CPoint position, platform::ui::Wnd* parent, int id);
  // Takes the caption's size.
  void SetText(std::u16string caption);
  const std::u16string& GetText() const { return caption_; }
  void SetTextColors(platform::ui::ColorRef normal, platform::ui::ColorRef pressed, platform::ui::ColorRef disabled,
                     platform::ui::ColorRef hover);
  platform::ui::ColorRef TextColor(ButtonLook look) const { return colors_[look]; }
  // Also switches to the solid background.
  void SetBackgroundColor(platform::ui::ColorRef color);
  void SetBackgroundMode(int mode);
  void SetParentBackground(CGradientCdc* provider);

  // Paints for `state`; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
              const platform::ui::OwnerDrawState& state);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void DrawItem(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
                const platform::ui::OwnerDrawState& state) override;

 private:
  platform::ui::ColorRef colors_[4] = {};
  int font_height_;
  CFontX font_;
  bool underline_ = false;
  std::u16string caption_;
  CControlBackground background_;
};
