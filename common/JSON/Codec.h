#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Core/JsonText/JsonText.h"

// The body encodings of framed messages: CBOR (the subset a JSON value needs),
// zlib-compressed CBOR ("ZBOR") and JSON text. Pure functions: bytes in, a
// value out; no I/O, no state, safe on any thread.
namespace tarvo {

// Everything a body can make a receiver allocate is bounded here, before the
// allocation, because bodies come from peers we do not trust.
namespace Limits {
// Bytes after the length field of one frame (type byte plus body).
constexpr uint32_t kMaxFrameLength = 16u << 20;
// Bytes a ZBOR body may inflate to.
constexpr size_t kMaxInflatedLength = 16u << 20;
// Arrays and maps inside each other; the decoders recurse once per level.
constexpr int kMaxDepth = Core::JsonText::kMaxDepth;
// Array elements and map members in one body, counted over the whole body
// (not per container), in every encoding. A decoded item costs about
// kDecodedItemCost bytes, so this keeps a decoded body near 100 MiB.
constexpr size_t kMaxItems = 1u << 20;
// What one decoded item (a value and its place in its parent) takes.
constexpr size_t kDecodedItemCost = 96;
// A body may cost at most this many times its own length once decoded; a
// body of a few hundred items always may, whatever its length.
constexpr size_t kMaxCostPerByte = 16;
constexpr size_t kCostFloor = 1u << 20;
// The items a body of `length` bytes may hold: a peer cannot make us build
// much more than a small multiple of what it sent.
constexpr size_t MaxItemsFor(size_t length) {
  const size_t budget = length > kCostFloor / kMaxCostPerByte ? length * kMaxCostPerByte : kCostFloor;
  return budget / kDecodedItemCost < kMaxItems ? budget / kDecodedItemCost : kMaxItems;
}
}  // namespace Limits

// Why a body gave no value. A malformed body is one bad message; a body over
// a bound means the peer is hostile or broken, and the link is finished.
enum class DecodeFault {
  kNone,       // decoded
  kMalformed,  // not a valid body of its encoding, or a number no value holds
  kOverLimit,  // nesting, item count or inflated size above its bound
};

// What one decoded value takes besides its text (the value itself and its
// place in its parent), in the estimate of what a decoded body holds in
// memory (JSON::ApproximateBytes, and the decoders' own count).
constexpr size_t kDecodedValueBytes = 64;

// Appends the CBOR encoding of `value` to `buffer`: shortest heads, doubles in
// 8 bytes, map keys in ascending byte order (the order the value keeps).
void CborEncoder(const Json::Value& value, std::vector<uint8_t>& buffer);

// Decodes exactly one CBOR item that takes up all `length` bytes. On failure
// `error` holds the reason, `value` is unspecified and `fault` (when given)
// says which kind of failure it was. On success `value_bytes` (when given)
// is what JSON::ApproximateBytes gives for `value`, counted on the way.
bool CborDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error,
                 DecodeFault* fault = nullptr, size_t* value_bytes = nullptr);

// Inflates a zlib stream and decodes the result with CborDecoder. `error` is
// zlib's message, empty when zlib has none.
bool ZborDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error,
                 DecodeFault* fault = nullptr, size_t* value_bytes = nullptr);

// Parses JSON text; the only error text is "JSON parsing error".
bool JsonDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error,
                 DecodeFault* fault = nullptr);

}  // namespace tarvo
