#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/widgets/ControlItem.h"
#include "gui/windows/widgets/ControlBackground.h"
#include "platform/ui/window/Wnd.h"

// A caption or explanatory text with its own font, colours and text
// format: as large as its text on one line, or wrapped inside a size the
// owner fixed. Not a layout item: owners place it and read its edges.
// Window thread only.
class CStaticText : public platform::ui::Wnd {
 public:
  CStaticText();

  // Once; without a font yet it takes the system message font.
  bool Create(CPoint position, platform::ui::Wnd* parent);
  void SetText(std::u16string text);
  const std::u16string& GetText() const { return text_; }
  void SetFont(int height, bool bold, bool italic);
  void SetTextColor(platform::ui::ColorRef color);
  void SetTextColors(platform::ui::ColorRef enabled, platform::ui::ColorRef disabled);
  // Also switches to the solid background.
  void SetBackgroundColor(platform::ui::ColorRef color);
  void SetBackgroundMode(int mode);
  void SetParentBackground(CGradientCdc* provider);
  // Does not repaint.
  void SetFormat(bool centred, bool word_wrap, bool ellipsis);
  unsigned GetFormat() const { return format_; }
  // A non-empty size fixes it; an empty one returns to the text's size.
  void SetSize(CSize size);
  // With a fixed size: the wrapped text's size inside the fixed width, plus 2.
  void FitToText();
  void SetPosition(CPoint position);
  void SetVisible(bool visible);
  CSize GetSize() const { return size_; }
  CPoint GetPosition() const { return position_; }
  int GetBottom() const { return position_.y + size_.cy; }
  int GetRight() const { return position_.x + size_.cx; }

  // Paints the whole control; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client, bool enabled);

 protected:
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void ApplySize(CSize size);
  void UpdateAutoSize();

  std::u16string text_;
  CFontX font_;
  unsigned format_;
  bool fixed_size_ = false;
  CSize size_;
  CPoint position_;
  bool visible_ = true;
  platform::ui::ColorRef text_color_;
  platform::ui::ColorRef disabled_color_;
  CControlBackground background_;
};
