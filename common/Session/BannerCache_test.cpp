/*
 * Checks how a banner cache takes in whole records and differences. Each row of one table seeds a
 * fresh cache with banner "a", applies a single record and compares the complete content.
 */
#include "common/Session/BannerCache.h"

#include <gtest/gtest.h>

#include "common/JSON/Helpers.h"

namespace tarvo {
namespace {

// A text that does not parse marks the test as failed but does not stop it.
Json::Value Parsed(const char* text) {
  Json::Value value;
  EXPECT_TRUE(JSON::Parse(text, value)) << text;
  return value;
}

// Each case starts from {"a": {"valid": true, "text": "A"}} and applies one
// record.
TEST(BannerCacheTest, WholeRecordsAndDifferences) {
  // `expected` is the whole cache after the update, so it also covers banners that the record does
  // not mention.
  struct Case {
    const char* name;
    const char* record;
    const char* expected;
  } cases[] = {
      {"whole record replaces", R"({"banners": {"b": {"text": "B"}}})", R"({"b": {"text": "B"}})"},
      {"whole record with diff false", R"({"diff": false, "banners": {}})", R"({})"},
      {"whole record without banners empties", R"({"diff": false, "banners": 5})", R"({})"},
      {"valid true adds", R"({"diff": true, "banners": {"b": {"valid": true}}})",
       R"({"a": {"valid": true, "text": "A"}, "b": {"valid": true}})"},
      {"valid true replaces", R"({"diff": true, "banners": {"a": {"valid": 1, "text": "A2"}}})",
       R"({"a": {"valid": 1, "text": "A2"}})"},
      {"valid false removes", R"({"diff": true, "banners": {"a": {"valid": false}}})", R"({})"},
      {"no valid removes", R"({"diff": true, "banners": {"a": {"text": "A"}}})", R"({})"},
      {"unknown and not valid changes nothing", R"({"diff": true, "banners": {"c": {"valid": false}}})",
       R"({"a": {"valid": true, "text": "A"}})"},
      {"diff without an object changes nothing", R"({"diff": true, "banners": [1]})",
       R"({"a": {"valid": true, "text": "A"}})"},
      {"valid as text reads false", R"({"diff": true, "banners": {"a": {"valid": "true"}}})", R"({})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new cache per row keeps the cases independent, and its first reading must be an empty
    // object, not null.
    Session::BannerCache cache;
    EXPECT_EQ(cache.Get(), Json::Value(Json::objectValue));
    // Without a "diff" member this counts as a whole record and sets the starting content.
    cache.Update(Parsed(R"({"banners": {"a": {"valid": true, "text": "A"}}})"));
    cache.Update(Parsed(test.record));
    EXPECT_EQ(cache.Get(), Parsed(test.expected));
  }
}

}  // namespace
}  // namespace tarvo
