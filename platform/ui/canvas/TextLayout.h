#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/canvas/Font.h"
#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/canvas/TextMeasurer.h"

namespace platform::ui {

// Flags of text drawing, with the values the client's code passes.
namespace draw_text {
inline constexpr unsigned kTop = 0x0;
inline constexpr unsigned kLeft = 0x0;
inline constexpr unsigned kCenter = 0x1;
inline constexpr unsigned kRight = 0x2;
inline constexpr unsigned kVCenter = 0x4;     // single line only
inline constexpr unsigned kBottom = 0x8;      // single line only
inline constexpr unsigned kWordBreak = 0x10;
inline constexpr unsigned kSingleLine = 0x20;
inline constexpr unsigned kNoClip = 0x100;
inline constexpr unsigned kCalcRect = 0x400;  // measure into the rectangle, draw nothing
inline constexpr unsigned kNoPrefix = 0x800;  // "&" is not a mnemonic marker
inline constexpr unsigned kEditControl = 0x2000;  // a last line that shows only in part is left out
inline constexpr unsigned kPathEllipsis = 0x4000;
inline constexpr unsigned kEndEllipsis = 0x8000;
inline constexpr unsigned kWordEllipsis = 0x40000;
}  // namespace draw_text

struct TextLine {
  std::u16string text;
  Point origin;  // top-left of the line's box
  int width = 0;
};

struct TextBlock {
  std::vector<TextLine> lines;
  // What a size calculation gives: the input's top-left, the widest line's
  // width (narrower or wider than the input) and the height of all lines.
  Rect bounds;
};

// Places text in a rectangle as the drawing flags ask: mnemonic markers,
// hard and word breaks, ellipses, alignment. Pure: the Canvas draws the
// result, and layout tests check it with a fixed-width measurer.
TextBlock LayOutText(const TextMeasurer& measurer, const FontSpec& font, std::u16string_view text,
                     const Rect& rect, unsigned flags);

// The longest start of `text` that fits `width` together with "...",
// found by halving the candidate length; "..." alone when nothing fits.
std::u16string EndEllipsis(const TextMeasurer& measurer, const FontSpec& font, std::u16string_view text,
                           int width);

}  // namespace platform::ui
