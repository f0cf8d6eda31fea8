// The string helpers: the safe counted-string rules and the printf subset.

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Strings.h"

namespace ksim {
namespace {

TEST(StringsTest, CountedCopyAndConcatenation) {
  // Eight units give a maximum length of 16 bytes. All cases share this array and it is not
  // cleared between them, so units past the current length can be leftovers from an earlier case.
  Wchar storage[8] = {};
  Wchar odd_text[] = u"abc";
  // `start` is what the destination holds before the call and `text` what it must hold afterwards,
  // also when the call fails.
  struct Case {
    const char* name;
    const char16_t* start;
    UnicodeString source;
    bool cat;
    NtStatus result;
    std::u16string text;
  } cases[] = {
      {"copy that fits", u"", MakeUnicodeString(u"abc"), false, status::kSuccess, u"abc"},
      {"copy cut at the maximum", u"", MakeUnicodeString(u"abcdefghij"), false,
       status::kBufferOverflow, u"abcdefgh"},
      {"cat that fits", u"ab", MakeUnicodeString(u"cd"), true, status::kSuccess, u"abcd"},
      {"cat cut", u"abcdef", MakeUnicodeString(u"ghij"), true, status::kBufferOverflow,
       u"abcdefgh"},
      {"odd length: copy empties", u"xy", UnicodeString{3, 8, odd_text}, false,
       status::kInvalidParameter, u""},
      {"length above maximum: cat unchanged", u"xy", UnicodeString{8, 4, odd_text}, true,
       status::kInvalidParameter, u"xy"},
      {"null buffer with a length", u"xy", UnicodeString{2, 2, nullptr}, true,
       status::kInvalidParameter, u"xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string start(c.start);
    std::copy(start.begin(), start.end(), storage);
    // Lengths are in bytes and leave out any terminator: u"ab" starts at 4 of 16, and adding u"cd"
    // brings it to 8.
    UnicodeString destination{static_cast<uint16_t>(start.size() * 2), sizeof(storage), storage};
    NtStatus result = c.cat ? rtl::UnicodeStringCat(&destination, &c.source)
                            : rtl::UnicodeStringCopy(&destination, &c.source);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ToU16(&destination), c.text);
  }
}

TEST(StringsTest, Comparison) {
  UnicodeString upper = MakeUnicodeString(u"\\Device\\USBPDO-1");
  UnicodeString lower = MakeUnicodeString(u"\\device\\usbpdo-1");
  UnicodeString longer = MakeUnicodeString(u"\\device\\usbpdo-10");
  EXPECT_EQ(rtl::CompareUnicodeString(&upper, &lower, true), 0);
  // With case respected, the first difference decides: 'D' (0x44) sorts before 'd' (0x64).
  EXPECT_LT(rtl::CompareUnicodeString(&upper, &lower, false), 0);
  // The shorter string is a prefix of the longer one, so length alone decides.
  EXPECT_LT(rtl::CompareUnicodeString(&lower, &longer, true), 0);
  EXPECT_GT(rtl::CompareUnicodeString(&longer, &upper, true), 0);
}

TEST(StringsTest, Printf) {
  Wchar buffer[64];
  struct Case {
    const char* name;
    size_t count;
    NtStatus result;
    std::u16string text;
  } cases[] = {
      {"fits", 64, status::kSuccess, u"\\Device\\USBPDO-7 0a2b 0042 0009 nodrak 4294967295 %"},
      {"cut and terminated", 8, status::kBufferOverflow, u"\\Device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count includes the terminator: with 8, the seven characters of "\Device" fit and the
    // eighth unit ends the string.
    EXPECT_EQ(rtl::StringCchPrintf(buffer, c.count, u"\\Device\\USBPDO-%d %04x %04d %.4d %S %lu %%",
                                   7, 0xA2B, 42, 9, "nodrak", 4294967295ul),
              c.result);
    EXPECT_EQ(std::u16string(buffer), c.text);
  }
  // Here %s takes a UTF-16 argument, while %S above took a narrow one.
  EXPECT_EQ(rtl::StringCchPrintf(buffer, 32, u"%s-%c", u"wide", u'x'), status::kSuccess);
  EXPECT_EQ(std::u16string(buffer), u"wide-x");
  // An unknown conversion is refused, and so is a count of zero, which leaves no room even for a
  // terminator.
  EXPECT_EQ(rtl::StringCchPrintf(buffer, 32, u"%q"), status::kInvalidParameter);
  EXPECT_EQ(rtl::StringCchPrintf(buffer, 0, u"x"), status::kInvalidParameter);
}

}  // namespace
}  // namespace ksim
