/*
 * Tests the conversions in both directions, the number of replacements for broken input, the
 * position the decoder leaves behind, and ASCII upper-casing.
 */
#include "platform/text/Unicode.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Unicode, ConvertsWellFormedTextBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } const cases[] = {
      {"", u""},
      {"COM7", u"COM7"},
      {"EFI \xc3\xa9\xf0\x9f\x98\x80", u"EFI \u00e9\U0001F600"},
      {"\xE2\x82\xAC", u"\u20AC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8));
    EXPECT_EQ(c.utf8, Utf16ToUtf8(c.utf16));
  }
}

TEST(Unicode, EachMaximalIllFormedPartBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } const cases[] = {
      {"lone continuation", "a\x80" "b", u"a\uFFFDb"},
      {"invalid lead byte", "a\xff" "b\xc3", u"a\ufffdb\ufffd"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"cut short", "x\xE2\x82", u"x\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  // The counts follow from where decoding stops. After ED the byte A0 is out of range, so ED, A0
  // and 80 each fail alone and give three. E2 82 is a valid beginning, so the two bytes together
  // give one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8));
  }
  // Built as an array without a terminator, hence the explicit length of 3 below.
  const char16_t lone_high[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ("a\xEF\xBF\xBD" "b", Utf16ToUtf8(std::u16string_view(lone_high, 3)));
}

TEST(Unicode, DecodeReportsIllFormedSequencesAndMovesPastThem) {
  size_t i = 0;
  char32_t c = 0;
  const std::string text = "\xC3\xA9\xE2\x82" "Z";
  EXPECT_TRUE(DecodeUtf8(text, i, c));
  EXPECT_EQ(U'\u00e9', c);
  EXPECT_EQ(2u, i);
  // E2 82 lacks its third byte, so `i` goes from 2 to 4 and stops at "Z", which the next call
  // decodes normally.
  EXPECT_FALSE(DecodeUtf8(text, i, c));
  EXPECT_EQ(kReplacementCharacter, c);
  EXPECT_EQ(4u, i);
  EXPECT_TRUE(DecodeUtf8(text, i, c));
  EXPECT_EQ(U'Z', c);
}

TEST(Unicode, AsciiUpperLeavesAllButLowerCaseLettersAlone) {
  // Digits, punctuation and the non-ASCII é must come through unchanged.
  EXPECT_EQ(AsciiUpper(u"{36fc9e60-c465}\\0001 é"), u"{36FC9E60-C465}\\0001 é");
}

}  // namespace
}  // namespace platform::text
