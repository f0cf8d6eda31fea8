#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Codec.h"

namespace tarvo {

bool JsonDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error, DecodeFault* fault) {
  const char* begin = reinterpret_cast<const char*>(data);
  DecodeFault outcome = DecodeFault::kMalformed;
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
  if (fault) *fault = outcome;
  if (outcome == DecodeFault::kNone) return true;
  error = "JSON parsing error";
  return false;
}

}  // namespace tarvo
