#include <bit>
#include <limits>

#include "common/JSON/Codec.h"
#include "common/JSON/KeptNames.h"

namespace tarvo {
namespace {

constexpr uint8_t kTextMajorType = 3;

// One pass over one body. The first error ends the decoding; every count and
// length read from the body is checked against the bytes left and the limits
// before anything is built from it.
class CborReader {
 public:
  CborReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

  bool ReadItem(Json::Value& value, int depth);
  bool AtEnd() const { return position_ == length_; }
  void Fail(const char* error, DecodeFault fault) {
    error_ = error;
    fault_ = fault;
  }

  const std::string& error() const { return error_; }
  DecodeFault fault() const { return fault_; }
  size_t value_bytes() const { return value_bytes_; }

 private:
  size_t Remaining() const { return length_ - position_; }
  bool ReadArgument(uint8_t additional, uint64_t& argument);
  // The bytes of a text string whose length is `length`.
  bool ReadTextBytes(uint64_t length, const char*& begin);
  bool ReadText(uint64_t length, Json::Value& value);
  bool ReadArray(uint64_t count, Json::Value& value, int depth);
  bool ReadMap(uint64_t count, Json::Value& value, int depth);
  bool ReadSimple(uint8_t initial, Json::Value& value);
  // Claims room for `count` more items; each takes at least `bytes_each` bytes.
  bool ClaimItems(uint64_t count, uint64_t bytes_each);

  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
  size_t items_ = 0;
  // What the decoded value takes, counted as JSON::ApproximateBytes counts
  // it: a walk over a large decoded tree afterwards cost a tenth of its
  // decoding.
  size_t value_bytes_ = 0;
  std::string error_;
  DecodeFault fault_ = DecodeFault::kNone;
};

bool CborReader::ReadArgument(uint8_t additional, uint64_t& argument) {
  if (additional < 24) {
    argument = additional;
    return true;
  }
  if (additional > 27) {
    Fail("unexpected additional info", DecodeFault::kMalformed);
    return false;
  }
  const size_t width = size_t{1} << (additional - 24);
  if (Remaining() < width) {
    Fail("incomplete data", DecodeFault::kMalformed);
    return false;
  }
  argument = 0;
  for (size_t index = 0; index < width; ++index) argument = (argument << 8) | data_[position_++];
  return true;
}

bool CborReader::ClaimItems(uint64_t count, uint64_t bytes_each) {
  if (count > Remaining() / bytes_each) {
    Fail("incomplete data", DecodeFault::kMalformed);
    return false;
  }
  if (count > Limits::MaxItemsFor(length_) - items_) {
    Fail("too many items", DecodeFault::kOverLimit);
    return false;
  }
  items_ += count;
  return true;
}

bool CborReader::ReadTextBytes(uint64_t length, const char*& begin) {
  // Compared with what is left, so a huge length cannot wrap around.
  if (length > Remaining()) {
    Fail("incomplete data", DecodeFault::kMalformed);
    return false;
  }
  begin = reinterpret_cast<const char*>(data_ + position_);
  position_ += length;
  value_bytes_ += length;
  return true;
}

bool CborReader::ReadText(uint64_t length, Json::Value& value) {
  const char* begin = nullptr;
  if (!ReadTextBytes(length, begin)) return false;
  value = Json::Value(begin, begin + length);
  return true;
}

bool CborReader::ReadArray(uint64_t count, Json::Value& value, int depth) {
  if (!ClaimItems(count, 1)) return false;
  value = Json::Value(Json::arrayValue);
  // Each element is decoded in its place: no value to build and move.
  for (uint64_t index = 0; index < count; ++index) {
    if (!ReadItem(value.append(Json::Value()), depth + 1)) return false;
  }
  return true;
}

bool CborReader::ReadMap(uint64_t count, Json::Value& value, int depth) {
  // Every pair is a key and a value of at least one byte each.
  if (!ClaimItems(count, 2)) return false;
  value = Json::Value(Json::objectValue);
  for (uint64_t index = 0; index < count; ++index) {
    if (Remaining() == 0 || data_[position_] >> 5 != kTextMajorType) {
      Json::Value key;
      if (ReadItem(key, depth + 1)) Fail("object key should be string", DecodeFault::kMalformed);
      return false;
    }
    // The name goes straight into the member, without a value of its own.
    uint64_t length = 0;
    const char* name = nullptr;
    if (!ReadArgument(data_[position_++] & 0x1F, length) || !ReadTextBytes(length, name)) return false;
    // Decoded in its place; a name that comes again replaces the earlier
    // value, as every item replaces what it is read into.
    const char* kept = JSON::KeptNames::Keep(std::string_view(name, length));
    Json::Value& member = kept ? value[Json::StaticString(kept)] : *value.demand(name, name + length);
    if (!ReadItem(member, depth + 1)) return false;
  }
  return true;
}

bool CborReader::ReadSimple(uint8_t initial, Json::Value& value) {
  switch (initial) {
    case 0xF4:
      value = false;
      return true;
    case 0xF5:
      value = true;
      return true;
    case 0xF6:
      value = Json::Value();
      return true;
    case 0xFB: {
      uint64_t bits = 0;
      if (!ReadArgument(27, bits)) return false;
      value = std::bit_cast<double>(bits);
      return true;
    }
    default:
      Fail("unsupported type", DecodeFault::kMalformed);
      return false;
  }
}

bool CborReader::ReadItem(Json::Value& value, int depth) {
  if (depth > Limits::kMaxDepth) {
    Fail("nesting too deep", DecodeFault::kOverLimit);
    return false;
  }
  if (Remaining() == 0) {
    Fail("incomplete data", DecodeFault::kMalformed);
    return false;
  }
  const uint8_t initial = data_[position_++];
  value_bytes_ += kDecodedValueBytes;
  const uint8_t major = initial >> 5;
  const uint8_t additional = initial & 0x1F;
  uint64_t argument = 0;
  switch (major) {
    case 0:
      if (!ReadArgument(additional, argument)) return false;
      value = Json::Value(static_cast<Json::UInt64>(argument));
      return true;
    case 1:
      if (!ReadArgument(additional, argument)) return false;
      if (argument > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        Fail("negative integer out of range", DecodeFault::kMalformed);
        return false;
      }
      value = Json::Value(static_cast<Json::Int64>(-1 - static_cast<int64_t>(argument)));
      return true;
    case kTextMajorType:
      return ReadArgument(additional, argument) && ReadText(argument, value);
    case 4:
      return ReadArgument(additional, argument) && ReadArray(argument, value, depth);
    case 5:
      return ReadArgument(additional, argument) && ReadMap(argument, value, depth);
    case 7:
      return ReadSimple(initial, value);
    default:  // byte strings and tags
      Fail("unsupported type", DecodeFault::kMalformed);
      return false;
  }
}

}  // namespace

bool CborDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error, DecodeFault* fault,
                 size_t* value_bytes) {
  CborReader reader(data, length);
  if (reader.ReadItem(value, 0) && !reader.AtEnd()) reader.Fail("extra bytes after data", DecodeFault::kMalformed);
  if (fault) *fault = reader.fault();
  if (reader.fault() == DecodeFault::kNone) {
    if (value_bytes) *value_bytes = reader.value_bytes();
    return true;
  }
  error = reader.error();
  return false;
}

}  // namespace tarvo
