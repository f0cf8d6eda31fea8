#include <json/reader.h>

#include <exception>
#include <memory>

#include "common/JSON/Codec.h"

namespace tarvo {
namespace {

// jsoncpp's default features, comments not kept, and our depth bound in
// place of its own (deeper text makes the reader throw).
std::unique_ptr<Json::CharReader> MakeReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["stackLimit"] = Limits::kMaxDepth;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

bool JsonDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error, DecodeFault* fault) {
  const char* begin = reinterpret_cast<const char*>(data);
  DecodeFault outcome = DecodeFault::kMalformed;
  try {
    // A reader keeps state while it parses; one per thread serves every body.
    thread_local const std::unique_ptr<Json::CharReader> reader = MakeReader();
    if (reader->parse(begin, begin + length, &value, nullptr)) outcome = DecodeFault::kNone;
  } catch (const std::exception&) {
    // The reader's only throw is its stack limit.
    outcome = DecodeFault::kOverLimit;
  }
  if (fault) *fault = outcome;
  if (outcome == DecodeFault::kNone) return true;
  error = "JSON parsing error";
  return false;
}

}  // namespace tarvo
