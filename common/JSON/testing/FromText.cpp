/*
 * Parses JSON written in a test and shows the text when that fails.
 */
#include "common/JSON/testing/FromText.h"

#include <gtest/gtest.h>

#include "common/JSON/Helpers.h"

namespace tarvo::JSON::Testing {

Json::Value FromText(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Parse(text, value)) << text;
  return value;
}

}  // namespace tarvo::JSON::Testing
