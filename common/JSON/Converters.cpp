#include "common/JSON/Converters.h"

#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"

namespace tarvo {

Json::Value BaseConverter::parse(const uint8_t* data, size_t length, DecodeFault& fault) const {
  size_t value_bytes = 0;
  return parse(data, length, fault, value_bytes);
}

Json::Value BaseConverter::parse(const uint8_t* data, size_t length) const {
  DecodeFault fault = DecodeFault::kNone;
  return parse(data, length, fault);
}

// Each parse makes its logger only when the body fails: naming one costs more
// than decoding a small body.
Json::Value JsonConverter::parse(const uint8_t* data, size_t length, DecodeFault& fault, size_t& value_bytes) const {
  Json::Value value;
  std::string error;
  if (JsonDecoder(data, length, value, error, &fault)) {
    // jsoncpp's reader counts nothing on its way; this side never sends
    // JSON text, so the walk is rare.
    value_bytes = JSON::ApproximateBytes(value);
    return value;
  }
  TARVO_LOGGER(logger);
  logger.Error("JsonDecoder failed: %s", error.c_str());
  return Json::Value();
}

Json::Value CborConverter::parse(const uint8_t* data, size_t length, DecodeFault& fault, size_t& value_bytes) const {
  Json::Value value;
  std::string error;
  if (CborDecoder(data, length, value, error, &fault, &value_bytes)) return value;
  TARVO_LOGGER(logger);
  logger.Error("CborDecoder failed: %s", error.c_str());
  return Json::Value();
}

Json::Value ZborConverter::parse(const uint8_t* data, size_t length, DecodeFault& fault, size_t& value_bytes) const {
  Json::Value value;
  std::string error;
  if (ZborDecoder(data, length, value, error, &fault, &value_bytes)) return value;
  TARVO_LOGGER(logger);
  logger.Error("ZborDecoder failed: %s", error.c_str());
  return Json::Value();
}

const BaseConverter& SelectConverter(uint8_t type) {
  switch (type) {
    case kPayloadCbor: {
      static const CborConverter* cbor = new CborConverter;
      return *cbor;
    }
    case kPayloadZbor: {
      static const ZborConverter* zbor = new ZborConverter;
      return *zbor;
    }
    default: {
      static const JsonConverter* json = new JsonConverter;
      return *json;
    }
  }
}

}  // namespace tarvo
