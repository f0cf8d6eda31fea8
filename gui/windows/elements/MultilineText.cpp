/*
 * Measures and draws word-wrapped text in one font and colour. Measuring and drawing build their
 * font and alignment the same way, so a rectangle sized by CalcTextSize fits what DrawInto puts
 * there. The setters here only store values; the size is worked out when asked for, and GetSize
 * keeps its first answer for later calls.
 */
#include "gui/windows/elements/MultilineText.h"

#include "gui/windows/Scaling.h"
#include "platform/ui/canvas/SystemColors.h"
#include "platform/ui/canvas/TextLayout.h"

namespace {

using namespace platform::ui::draw_text;

// Both sets wrap and shorten alike; kCalcRect makes the first one measure without drawing.
constexpr unsigned kMeasureFlags = kWordBreak | kCalcRect | kNoPrefix | kEditControl | kEndEllipsis;
constexpr unsigned kDrawFlags = kWordBreak | kNoClip | kNoPrefix | kEditControl | kEndEllipsis;

}  // namespace

CMultilineText::CMultilineText() : color_(GetSysColorRgb(platform::ui::sys_color::kWindowText)) {}

void CMultilineText::SetFont(const CFontX& font) {
  given_font_ = font.Spec();
}

void CMultilineText::SetBoldAndScale(bool bold, float scale) {
  bold_ = bold;
  scale_ = scale;
}

void CMultilineText::SetAlignment(int alignment) {
  // Goes straight into the text flags, so any value but 1 or 2 falls back to 0, left-aligned.
  alignment_ = (alignment == 1 || alignment == 2) ? static_cast<unsigned>(alignment) : 0;
}

// The given font with the element's own weight (whatever the font's was)
// and scaled height; the default font until one was given.
platform::ui::FontSpec CMultilineText::Font() const {
  if (!given_font_) {
    return {};
  }
  platform::ui::FontSpec font = *given_font_;
  font.weight = bold_ ? 700 : 400;
  // The fraction is cut off: height 15 at scale 1.5 gives 22.
  font.height = static_cast<int>(font.height * scale_);
  return font;
}

CSize CMultilineText::GetSize() {
  // {-1, -1} marks a size that was never set or computed.
  if (size_ == CSize{-1, -1}) {
    size_ = CalcMinTextSize();
  }
  return size_;
}

CSize CMultilineText::GetMinSize() {
  if (fixed_size_ != CSize{0, 0}) {
    return fixed_size_;
  }
  return CalcMinTextSize();
}

CSize CMultilineTextV::GetMinSize() { return {CalcMinTextSize().cx, CalcUnwrappedSize().cy}; }

CSize CMultilineText::CalcTextSize(const std::u16string& text, int max_width, int max_height) const {
  const platform::ui::TextBlock block =
      platform::ui::LayOutText(FontMeasurer(), Font(), text, {0, 0, max_width, max_height}, alignment_ | kMeasureFlags);
  return block.bounds.GetSize();
}

void CMultilineText::DrawInto(platform::ui::Canvas& canvas, const platform::ui::Rect& rect) const {
  const platform::ui::FontSpec previous_font = canvas.GetFont();
  canvas.SetFont(Font());
  canvas.SetTextColor(color_);
  platform::ui::Rect target = rect;
  canvas.DrawText(text_, target, alignment_ | kDrawFlags);
  canvas.SetFont(previous_font);
}

void CMultilineText::Draw(platform::ui::Canvas& canvas) {
  if (visible_) {
    DrawInto(canvas, platform::ui::Rect::FromOriginSize(position_, GetSize()));
  }
}

void CMultilineText::DrawCentered(platform::ui::Canvas& canvas) {
  if (!visible_) {
    return;
  }
  // An unsized element has no room, so the text wraps at each word and starts at the position
  // itself.
  const CSize room = size_ == CSize{-1, -1} ? CSize{0, 0} : size_;
  const CSize text = CalcTextSize(text_, room.cx, room.cy);
  CPoint at = position_;
  // Room 100 and text 60 shift it by 20; text wider than the room is not moved left.
  if (text.cx < room.cx) at.x += (room.cx - text.cx) / 2;
  if (text.cy < room.cy) at.y += (room.cy - text.cy) / 2;
  DrawInto(canvas, platform::ui::Rect::FromOriginSize(at, text));
}
