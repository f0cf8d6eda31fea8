/*
 * Tests the property bag and the helpers that move JSON between parsed values, text and variants.
 * One filled bag is read through each kind of getter. The JSON tests also check that a failed call
 * leaves its output argument as it was.
 */
#include "gui/windows/utils/VariantsMap.h"

#include <gtest/gtest.h>

#include "gui/windows/utils/JsonText.h"

namespace {

using tarvo::CVariantsMap;

TEST(VariantsMapTest, TypedGettersTakeOnlyTheirOwnAlternative) {
  CVariantsMap bag;
  bag.SetInt("count", -5);
  bag.SetBool("flag", true);
  bag.SetString("name", u"a");
  bag.SetStdString("utf8", "Über");
  EXPECT_EQ(bag.GetInt("count", 9), -5);
  EXPECT_EQ(bag.GetInt("flag", 9), 9);  // a bool is not read as an int
  EXPECT_TRUE(bag.GetBool("flag", false));
  // The stored -5 is not zero, so a conversion would give true; false is the fallback.
  EXPECT_FALSE(bag.GetBool("count", false));
  EXPECT_EQ(bag.GetString("name", u"d"), u"a");
  // UTF-8 text is not converted for the UTF-16 getter, though ToString below shows both kinds
  // alike.
  EXPECT_EQ(bag.GetString("utf8", u"d"), u"d");
  EXPECT_EQ(bag.GetStdString("utf8", "d"), "Über");
  EXPECT_EQ(bag.GetStdString("missing", "d"), "d");
  EXPECT_EQ(tarvo::VariantCStringOr(bag.Get("count"), u"d"), u"d");

  const struct {
    const char* key;
    int type;
    std::u16string text;
  } cases[] = {{"count", 0, u"-5"},    {"flag", 1, u"true"},       {"name", 2, u"\"a\""},
               {"utf8", 3, u"\"Über\""}, {"missing", -1, u"<No value>"}};
  for (const auto& c : cases) {
    EXPECT_EQ(bag.GetType(c.key), c.type) << c.key;
    EXPECT_EQ(bag.ToString(c.key), c.text) << c.key;
  }
  const CVariantsMap::Value absent = bag.Get("missing");
  EXPECT_EQ(absent.index(), 0u);
  EXPECT_EQ(std::get<int>(absent), 0);

  // Setting again replaces the value and may change its type; copies are
  // independent.
  CVariantsMap copy = bag;
  bag.SetBool("count", false);
  EXPECT_EQ(bag.GetType("count"), 1);
  EXPECT_EQ(copy.GetInt("count", 0), -5);
}

TEST(JsonTextTest, ParsingWritingAndConversions) {
  Json::Value value;
  // The // comment is accepted when reading. Writing drops it along with the spaces and ends the
  // text with a newline.
  EXPECT_TRUE(JsonFromString("{\"a\": [1, \"x\"] // note\n}", value));
  EXPECT_EQ(JsonToString(value), "{\"a\":[1,\"x\"]}\n");
  EXPECT_EQ(JsonToString(Json::Value(Json::objectValue)), "{}\n");
  // A marker that both failing parses below must leave untouched.
  value = Json::Value(7);
  EXPECT_FALSE(JsonFromString("{\"a\":", value));
  // Nesting past the system's bound is refused, not followed down the stack.
  EXPECT_FALSE(JsonFromString(std::string(5000, '[') + std::string(5000, ']'), value));
  EXPECT_EQ(value, Json::Value(7));

  EXPECT_EQ(Utf8ToCString(""), u"");
  EXPECT_EQ(Utf8ToCString(nullptr), u"");
  EXPECT_EQ(Utf8ToCString("\xC3\xBC"), u"\u00FC");
  EXPECT_EQ(StdStringToCString("a\xC3\xBC"), u"a\u00FC");
  // The character lies above U+FFFF, so it must come out as two UTF-16 units whatever the width of
  // wchar_t.
  EXPECT_EQ(WStringToCString(L"a\U0001F642"), u"a\U0001F642");
  EXPECT_EQ(EscapeNonAscii("a\xC3\xBC"), "a\\u00FC");
  // The bytes are U+1F642. Less 0x10000 that is 0xF642; its upper bits 0x3D give D83D and its
  // lower ten bits 0x242 give DE42.
  EXPECT_EQ(EscapeNonAscii("\xF0\x9F\x99\x82"), "\\uD83D\\uDE42");
}

TEST(JsonTextTest, VariantsCarryJsonText) {
  using platform::oleaut::MakeBstr;
  // Starts with other text, so the check below shows that it was replaced.
  platform::oleaut::VARIANT variant = MakeBstr(u"old");
  Json::Value value(Json::objectValue);
  value["k"] = "v";
  JsonToVariant(value, variant);
  EXPECT_EQ(variant.bstrVal, u"{\"k\":\"v\"}\n");
  Json::Value back;
  ASSERT_TRUE(JsonFromVariant(variant, back));
  EXPECT_EQ(back, value);
  // No string form: nothing to parse, and no exception.
  platform::oleaut::VARIANT object;
  object.vt = platform::oleaut::VT_DISPATCH;
  EXPECT_FALSE(JsonFromVariant(object, back));

  // Scalars become text, with null as the empty string. An empty array succeeds and clears the
  // list, while an object, a nested array or broken text fails and leaves it alone.
  struct Case {
    const char16_t* text;
    bool ok;
    std::list<std::string> list;
  } const kCases[] = {
      {u"[\"a\", 2, true, null]", true, {"a", "2", "true", ""}},
      {u"[]", true, {}},
      {u"{\"a\": 1}", false, {"unchanged"}},
      {u"[[1]]", false, {"unchanged"}},
      {u"[", false, {"unchanged"}},
  };
  for (const Case& c : kCases) {
    // Filled anew for each case, so a cleared list can be told from an untouched one.
    std::list<std::string> list{"unchanged"};
    EXPECT_EQ(JsonArrayToStringList(MakeBstr(c.text), list), c.ok);
    EXPECT_EQ(list, c.list);
  }
}

}  // namespace
