#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/Element.h"
#include "platform/ui/canvas/Color.h"

// A block of text that wraps at word boundaries inside its rectangle.
// Measured with the client's font measurer, so it can be sized before any
// window exists.
class CMultilineText : public CElement {
 public:
  CMultilineText();

  // Neither resets the size nor notifies the layout: owners set the text,
  // then size the element.
  CMultilineText* SetText(std::u16string text) { text_ = std::move(text); return this; }
  const std::u16string& GetText() const { return text_; }
  CMultilineText* SetTextColor(platform::ui::ColorRef color) { color_ = color; return this; }
  // Takes the font's description; from then on bold and scale apply to it.
  void SetFont(const CFontX& font);
  void SetBoldAndScale(bool bold, float scale);
  // 1 centre, 2 right, anything else left.
  void SetAlignment(int alignment);
  // A fixed minimum size; (0, 0) removes it.
  void SetFixedSize(CSize size) { fixed_size_ = size; }

  void SetSize(CSize size) override { size_ = size; }
  // Never sized: the minimum text size, kept from then on.
  CSize GetSize() override;
  CSize GetMinSize() override;

  // The size the text needs inside (0, 0, max width, max height), wrapped.
  CSize CalcTextSize(const std::u16string& text, int max_width, int max_height) const;
  // As wide as the widest word, one line per word.
  CSize CalcMinTextSize() const { return CalcTextSize(text_, 0, 0); }
  // Lines broken only at the text's own line breaks.
  CSize CalcUnwrappedSize() const { return CalcTextSize(text_, 10000, 10000); }
  int GetBottom() const { return position_.y + size_.cy; }

  void Draw(platform::ui::Canvas& canvas) override;
  // Draws the measured text centred in the stored size.
  void DrawCentered(platform::ui::Canvas& canvas);

 protected:
  void DrawInto(platform::ui::Canvas& canvas, const platform::ui::Rect& rect) const;

 private:
  platform::ui::FontSpec Font() const;

  std::u16string text_;
  CSize size_{-1, -1};
  CSize fixed_size_;
  std::optional<platform::ui::FontSpec> given_font_;
  bool bold_ = false;
  float scale_ = 1.0f;
  platform::ui::ColorRef color_;
  unsigned alignment_ = 0;
};

// Its minimum height is that of the unwrapped text.
class CMultilineTextV : public CMultilineText {
 public:
  CSize GetMinSize() override;
};
