#include "platform/ui/canvas/TextLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::ui {
namespace {

using namespace draw_text;

// Every character 10 pixels wide, every line 20 high.
const FixedWidthTextMeasurer kMeasurer(10, 20);
const FontSpec kFont;

std::vector<std::u16string> Texts(const TextBlock& block) {
  std::vector<std::u16string> texts;
  for (const TextLine& line : block.lines) texts.push_back(line.text);
  return texts;
}

TEST(TextLayout, BreaksEllipsisesAndStripsMarkersAsFlagsAsk) {
  struct Case {
    const char* name;
    std::u16string text;
    int width;
    unsigned flags;
    std::vector<std::u16string> lines;
  } const kCases[] = {
      {"fits", u"short", 100, kSingleLine, {u"short"}},
      {"word break", u"one two three four", 90, kWordBreak, {u"one two", u"three", u"four"}},
      // "one two" is 70 px: a line exactly as wide as its box still fits.
      {"line as wide as the box", u"one two three", 70, kWordBreak, {u"one two", u"three"}},
      {"line one pixel too wide", u"one two three", 69, kWordBreak, {u"one", u"two", u"three"}},
      // A word wider than the line is never split.
      {"long word stays whole", u"a extraordinary b", 50, kWordBreak, {u"a", u"extraordinary", u"b"}},
      {"hard breaks", u"one\r\ntwo", 200, 0, {u"one", u"two"}},
      {"single line joins breaks", u"one\ntwo", 200, kSingleLine, {u"one two"}},
      // 10 characters fit 100 px: 7 of the text and "...".
      {"end ellipsis", u"abcdefghijklmnop", 100, kSingleLine | kEndEllipsis, {u"abcdefg..."}},
      {"ellipsis needs no cut", u"abcdefghij", 100, kSingleLine | kEndEllipsis, {u"abcdefghij"}},
      {"ellipsis alone", u"abcdefghij", 30, kSingleLine | kEndEllipsis, {u"..."}},
      // The last path part stays; the head shrinks before it.
      {"path ellipsis", u"C:\\folder\\inner\\file.txt", 160, kSingleLine | kPathEllipsis,
       {u"C:\\f...\\file.txt"}},
      {"path ellipsis without separator", u"abcdefghijklmnop", 100, kSingleLine | kPathEllipsis,
       {u"abcdefg..."}},
      {"mnemonics", u"&Save && quit", 200, kSingleLine, {u"Save & quit"}},
      {"no prefix keeps markers", u"&Save", 200, kSingleLine | kNoPrefix, {u"&Save"}},
      // Lines of 20 in a rectangle 100 high: what does not fit whole is left out.
      {"edit control drops a partial line", u"a\nb\nc\nd\ne\nf\ng", 100, kEditControl, {u"a", u"b", u"c", u"d", u"e"}},
      {"every wrapped line ellipsised", u"aaaaaaaaaaaaaaa b", 100, kWordBreak | kEndEllipsis,
       {u"aaaaaaa...", u"b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TextBlock block = LayOutText(kMeasurer, kFont, c.text, {0, 0, c.width, 100}, c.flags);
    EXPECT_EQ(Texts(block), c.lines);
    if (c.flags & (kEndEllipsis | kPathEllipsis)) {
      for (const TextLine& line : block.lines) {
        EXPECT_LE(line.width, c.width);
      }
    }
  }
}

TEST(TextLayout, PlacesLinesByAlignment) {
  struct Case {
    const char* name;
    unsigned flags;
    Point origin;
  } const kCases[] = {
      {"left top", kSingleLine, {10, 5}},
      {"centre", kSingleLine | kCenter, {10 + (100 - 40) / 2, 5}},
      {"right", kSingleLine | kRight, {110 - 40, 5}},
      {"vertical centre", kSingleLine | kVCenter, {10, 5 + (60 - 20) / 2}},
      {"bottom", kSingleLine | kBottom, {10, 65 - 20}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TextBlock block = LayOutText(kMeasurer, kFont, u"text", {10, 5, 110, 65}, c.flags);
    ASSERT_EQ(block.lines.size(), 1u);
    EXPECT_EQ(block.lines[0].origin, c.origin);
  }
}

TEST(TextLayout, SizeCalculationBoundsAllLines) {
  struct Case {
    const char* name;
    std::u16string text;
    unsigned flags;
    Rect bounds;
  } const kCases[] = {
      // One line: the text's own width, whatever the rectangle's.
      {"single line", u"abc", kSingleLine | kCalcRect, {5, 5, 35, 25}},
      // Broken lines: the widest line's width, one line height each.
      {"wrapped", u"one two three", kWordBreak | kCalcRect, {5, 5, 75, 45}},
      // A word wider than the rectangle widens it.
      {"wide word", u"abcdefghijk", kWordBreak | kCalcRect, {5, 5, 115, 25}},
      // Size calculation never cuts the text.
      {"no ellipsis", u"abcdefghijk", kSingleLine | kEndEllipsis | kCalcRect, {5, 5, 115, 25}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TextBlock block = LayOutText(kMeasurer, kFont, c.text, {5, 5, 85, 500}, c.flags);
    EXPECT_EQ(block.bounds, c.bounds);
  }
}

TEST(TextLayout, EndEllipsisKeepsTheLongestFittingStart) {
  for (int width = 30; width <= 160; width += 10) {
    SCOPED_TRACE(width);
    const std::u16string result = EndEllipsis(kMeasurer, kFont, u"abcdefghijklmnopqrstuvwxyz", width);
    EXPECT_EQ(static_cast<int>(result.size()) * 10, width);
    EXPECT_TRUE(result.ends_with(u"..."));
  }
}

}  // namespace
}  // namespace platform::ui
