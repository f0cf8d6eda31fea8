#pragma once

#include <json/value.h>

#include <string>

// Every JSON text of the system is read and written here, with one
// configuration: framed message bodies, the helpers of the message owners,
// the settings kept in the registry and the proxy store. Stateless; any
// thread; nothing here throws.
namespace tarvo::Core::JsonText {

// Arrays and objects inside each other. The reader recurses once per level,
// so this bound is what keeps a hostile or damaged text off the stack.
constexpr int kMaxDepth = 64;

enum class ReadResult {
  kRead,       // `value` holds the text's value
  kMalformed,  // not JSON text
  kTooDeep,    // nested deeper than kMaxDepth
};

// Parses one JSON value: jsoncpp's default features, comments allowed and
// dropped. On failure `value` is unspecified.
ReadResult Read(const char* begin, const char* end, Json::Value& value);
ReadResult Read(const std::string& text, Json::Value& value);

// Compact text: no blanks or line breaks, the members of every object in
// ascending byte order of their names, strings escaped as JSON requires but
// UTF-8 left as it is, no comments, no final line feed.
std::string WriteCompact(const Json::Value& value);

// jsoncpp's styled form (three blanks of indentation), for log lines.
std::string WriteStyled(const Json::Value& value);

}  // namespace tarvo::Core::JsonText
