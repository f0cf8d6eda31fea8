#pragma once

#include <jsoncpp/json/value.h>

#include <string>

namespace tarvo::JSON::Testing {

// The value of a JSON text a test writes; fails the test when it does not
// parse.
Json::Value FromText(const std::string& text);

}  // namespace tarvo::JSON::Testing
