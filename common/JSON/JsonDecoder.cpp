#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Codec.h"

namespace tarvo {
namespace {

// More than the items (array elements and object members) that `text` can
// hold, counted before anything is built: every item but a container's
// first follows a comma, and every container opens with a bracket. Strings
// and comments are skipped, so their commas and brackets do not count.
size_t CountItemsAtMost(const char* text, size_t length) {
  size_t count = 0;
  for (size_t position = 0; position < length; ++position) {
    const char character = text[position];
    if (character == ',' || character == '[' || character == '{') {
      ++count;
    } else if (character == '"') {
      for (++position; position < length && text[position] != '"'; ++position) {
        if (text[position] == '\\') ++position;
      }
    } else if (character == '/' && position + 1 < length && text[position + 1] == '/') {
      while (position < length && text[position] != '\n') ++position;
    } else if (character == '/' && position + 1 < length && text[position + 1] == '*') {
      for (position += 2; position + 1 < length && !(text[position] == '*' && text[position + 1] == '/');) ++position;
      ++position;
    }
  }
  return count;
}

}  // namespace

bool JsonDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error, DecodeFault* fault) {
  const char* begin = reinterpret_cast<const char*>(data);
  DecodeFault outcome = DecodeFault::kMalformed;
  if (CountItemsAtMost(begin, length) > Limits::MaxItemsFor(length)) {
    outcome = DecodeFault::kOverLimit;
  } else {
    switch (Core::JsonText::Read(begin, begin + length, value)) {
      case Core::JsonText::ReadResult::kRead:
        outcome = DecodeFault::kNone;
        break;
      case Core::JsonText::ReadResult::kTooDeep:
        outcome = DecodeFault::kOverLimit;
        break;
      case Core::JsonText::ReadResult::kMalformed:
        break;
    }
  }
  if (fault) *fault = outcome;
  if (outcome == DecodeFault::kNone) return true;
  error = "JSON parsing error";
  return false;
}

}  // namespace tarvo
