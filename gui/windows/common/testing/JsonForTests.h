#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "common/Core/JsonText/JsonText.h"

namespace tarvo::control::Testing {

// The value of a JSON text a test wrote; a test failure when it is not JSON.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(Core::JsonText::Read(text, value), Core::JsonText::ReadResult::kRead) << text;
  return value;
}

inline std::string Compact(const Json::Value& value) { return Core::JsonText::WriteCompact(value); }

}  // namespace tarvo::control::Testing
