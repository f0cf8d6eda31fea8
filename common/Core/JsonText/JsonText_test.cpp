/*
 * Feeds a table of texts to Read and compares the result code and, where given, the compact form
 * written back. A second test pins the exact styled output.
 */
#include "common/Core/JsonText/JsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::Core::JsonText {
namespace {

// Nested(2) gives "[[]]": well-formed text, so only its depth can make Read refuse it.
std::string Nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonTextTest, ReadsWhatItMayAndRefusesTheRestWithoutThrowing) {
  // The row with opening brackets alone is both unclosed and too deep; it pins that depth is
  // reported, since the reader stops before it reaches the missing end.
  struct Case {
    const char* name;
    std::string text;
    ReadResult result;
    const char* compact;  // what WriteCompact gives for the value read
  } cases[] = {
      {"object", "{\"b\":2,\"a\":[1,null,true]}", ReadResult::kRead, "{\"a\":[1,null,true],\"b\":2}"},
      // comments are read and dropped, never written back
      {"comments", "// c\n{\"a\":1 /* inner */}", ReadResult::kRead, "{\"a\":1}"},
      {"utf-8 kept", "[\"b\\u00fcro\"]", ReadResult::kRead, "[\"b\xC3\xBCro\"]"},
      {"half the allowed depth", Nested(kMaxDepth / 2), ReadResult::kRead, nullptr},
      {"too deep", Nested(2000), ReadResult::kTooDeep, nullptr},
      {"brackets only", std::string(2000, '['), ReadResult::kTooDeep, nullptr},
      {"malformed", "{\"a\":", ReadResult::kMalformed, nullptr},
      {"empty", "", ReadResult::kMalformed, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value value;
    ReadResult result = ReadResult::kMalformed;
    ASSERT_NO_THROW(result = Read(test.text, value));
    EXPECT_EQ(result, test.result);
    // Null marks rows with no text to compare: after a failed read the value is unspecified.
    if (test.compact) {
      EXPECT_EQ(WriteCompact(value), test.compact);
    }
  }
}

TEST(JsonTextTest, StyledFormIndentsByThreeBlanks) {
  Json::Value value;
  ASSERT_EQ(Read("{\"a\":1}", value), ReadResult::kRead);
  EXPECT_EQ(WriteStyled(value), "{\n   \"a\" : 1\n}");
}

}  // namespace
}  // namespace tarvo::Core::JsonText
