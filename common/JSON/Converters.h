#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>

#include "common/JSON/Codec.h"

// The receive side's choice of decoder by the frame's type byte. Each
// converter logs a failed decode itself and gives a null value; the caller
// learns from `fault` whether the body was malformed or over a bound, and
// from `value_bytes` what a decoded value takes (JSON::ApproximateBytes).
namespace tarvo {

class BaseConverter {
 public:
  virtual ~BaseConverter() = default;
  // Any thread; the converters keep no state.
  virtual Json::Value parse(const uint8_t* data, size_t length, DecodeFault& fault, size_t& value_bytes) const = 0;
  Json::Value parse(const uint8_t* data, size_t length, DecodeFault& fault) const;
  Json::Value parse(const uint8_t* data, size_t length) const;
};

class JsonConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t length, DecodeFault& fault, size_t& value_bytes) const override;
  using BaseConverter::parse;
};

class CborConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t length, DecodeFault& fault, size_t& value_bytes) const override;
  using BaseConverter::parse;
};

class ZborConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t length, DecodeFault& fault, size_t& value_bytes) const override;
  using BaseConverter::parse;
};

// Frame type bytes; any other value is a JSON text body.
enum PayloadType : uint8_t {
  kPayloadCbor = 3,
  kPayloadZbor = 4,
};

// The process-wide converter for a type byte: CBOR for 3, ZBOR for 4, JSON
// text for every other value. Made on first use, never destroyed.
const BaseConverter& SelectConverter(uint8_t type);

}  // namespace tarvo
