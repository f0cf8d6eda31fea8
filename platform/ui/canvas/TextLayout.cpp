/*
 * Turns a string and drawing flags into positioned lines of text. Markers are stripped first, then
 * the text is split at line breaks and, if asked, at spaces; only then is each line measured,
 * shortened and aligned. Widths come from the measurer passed in, so no state is kept between
 * calls. Both ellipsis functions search for the longest text that fits, and the path variant falls
 * back to the plain one.
 */
#include "platform/ui/canvas/TextLayout.h"

#include <algorithm>

namespace platform::ui {

namespace {

constexpr std::u16string_view kEllipsis = u"...";

// "&&" shows one "&"; a single "&" marks the next character and is dropped.
std::u16string StripMnemonics(std::u16string_view text) {
  // "&Save && quit" becomes "Save & quit". A lone "&" at the very end has nothing to mark and is
  // dropped too.
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) {
      ++i;
    } else if (text[i] == u'&') {
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::u16string> SplitParagraphs(std::u16string_view text, bool single_line) {
  // Starts with one paragraph, so empty text still yields one empty line, and back() is valid from
  // the first character on.
  std::vector<std::u16string> paragraphs(1);
  for (char16_t c : text) {
    if (c == u'\r') {
      continue;
    }
    if (c == u'\n') {
      if (single_line) {
        paragraphs.back().push_back(u' ');
      } else {
        paragraphs.emplace_back();
      }
      continue;
    }
    paragraphs.back().push_back(c);
  }
  return paragraphs;
}

int WidthOf(const TextMeasurer& measurer, const FontSpec& font, std::u16string_view text) {
  return measurer.Measure(text, font).cx;
}

// Greedy breaking at spaces; a word wider than the line stays whole.
void BreakWords(const TextMeasurer& measurer, const FontSpec& font, const std::u16string& paragraph,
                int width, std::vector<std::u16string>& lines) {
  std::u16string line;
  size_t i = 0;
  while (i < paragraph.size()) {
    const size_t word_end = std::min(paragraph.find(u' ', i), paragraph.size());
    const std::u16string_view word(paragraph.data() + i, word_end - i);
    std::u16string candidate = line;
    if (!candidate.empty()) {
      candidate.push_back(u' ');
    }
    candidate.append(word);
    // The width test is skipped while the line is empty, which is what lets an overlong word
    // through whole. At 10 pixels a character and width 70, "one two" (70) stays and adding
    // "three" (130) starts a new line.
    if (!line.empty() && WidthOf(measurer, font, candidate) > width) {
      lines.push_back(std::move(line));
      line.assign(word);
    } else {
      line = std::move(candidate);
    }
    i = word_end + 1;
  }
  // The last line is still pending when the loop ends; for an empty paragraph this pushes an empty
  // line, which keeps blank lines in the layout.
  lines.push_back(std::move(line));
}

std::u16string PathEllipsis(const TextMeasurer& measurer, const FontSpec& font, std::u16string_view text,
                            int width) {
  const size_t separator = text.find_last_of(u"\\/");
  // With no separator, or only one at the very start, there is no head to shorten, so the end is
  // cut instead.
  if (separator == std::u16string_view::npos || separator == 0) {
    return EndEllipsis(measurer, font, text, width);
  }
  const std::u16string_view tail = text.substr(separator);
  std::u16string tail_with_ellipsis(kEllipsis);
  tail_with_ellipsis.append(tail);
  // Even with the whole head gone the last part is too wide, so its own end is cut as well and the
  // result can carry two ellipses.
  if (WidthOf(measurer, font, tail_with_ellipsis) > width) {
    return EndEllipsis(measurer, font, tail_with_ellipsis, width);
  }
  const std::u16string_view head = text.substr(0, separator);
  size_t low = 0;
  size_t high = head.size();
  while (low < high) {
    // Halves the head length as EndEllipsis does. For "C:\folder\inner\file.txt" at 160 pixels, 10
    // each, "...\file.txt" takes 120, leaving 4 characters of head: "C:\f...\file.txt".
    const size_t middle = (low + high + 1) / 2;
    std::u16string candidate(head.substr(0, middle));
    candidate.append(tail_with_ellipsis);
    if (WidthOf(measurer, font, candidate) <= width) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::u16string result(head.substr(0, low));
  result.append(tail_with_ellipsis);
  return result;
}

}  // namespace

std::u16string EndEllipsis(const TextMeasurer& measurer, const FontSpec& font, std::u16string_view text,
                           int width) {
  size_t low = 0;
  size_t high = text.size();
  while (low < high) {
    // Rounds up so that low = middle always advances; rounding down would loop forever once high
    // is low + 1.
    const size_t middle = (low + high + 1) / 2;
    std::u16string candidate(text.substr(0, middle));
    candidate.append(kEllipsis);
    if (WidthOf(measurer, font, candidate) <= width) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::u16string result(text.substr(0, low));
  result.append(kEllipsis);
  return result;
}

TextBlock LayOutText(const TextMeasurer& measurer, const FontSpec& font, std::u16string_view text,
                     const Rect& rect, unsigned flags) {
  const std::u16string shown = (flags & draw_text::kNoPrefix) ? std::u16string(text) : StripMnemonics(text);
  const bool single_line = flags & draw_text::kSingleLine;
  const int width = rect.Width();

  std::vector<std::u16string> lines;
  for (const std::u16string& paragraph : SplitParagraphs(shown, single_line)) {
    if (!single_line && (flags & draw_text::kWordBreak)) {
      BreakWords(measurer, font, paragraph, width, lines);
    } else {
      lines.push_back(paragraph);
    }
  }

  const int line_height = measurer.LineHeight(font);
  const bool calc_rect = flags & draw_text::kCalcRect;
  TextBlock block;
  int widest = 0;
  int y = rect.top;
  if (lines.size() == 1 && !calc_rect) {
    if (flags & draw_text::kVCenter) {
      y = rect.top + (rect.Height() - line_height) / 2;
    } else if (flags & draw_text::kBottom) {
      y = rect.bottom - line_height;
    }
  }
  for (std::u16string& line : lines) {
    if ((flags & draw_text::kEditControl) && !calc_rect && y + line_height > rect.bottom) {
      break;
    }
    int line_width = WidthOf(measurer, font, line);
    if (line_width > width && !calc_rect) {
      if (flags & draw_text::kPathEllipsis) {
        line = PathEllipsis(measurer, font, line, width);
      } else if (flags & (draw_text::kEndEllipsis | draw_text::kWordEllipsis)) {
        line = EndEllipsis(measurer, font, line, width);
      }
      // Measured again because alignment and bounds need the width of the shortened text. Without
      // an ellipsis flag the line keeps its full width and overhangs the rectangle.
      line_width = WidthOf(measurer, font, line);
    }
    int x = rect.left;
    if (flags & draw_text::kCenter) {
      x = rect.left + (width - line_width) / 2;
    } else if (flags & draw_text::kRight) {
      x = rect.right - line_width;
    }
    widest = std::max(widest, line_width);
    block.lines.push_back({std::move(line), {x, y}, line_width});
    y += line_height;
  }

  // Counts the lines placed, not those split, so lines left out by kEditControl add no height.
  block.bounds = {rect.left, rect.top, rect.left + widest,
                  rect.top + line_height * static_cast<int>(block.lines.size())};
  return block;
}

}  // namespace platform::ui
