#include <algorithm>
#include <bit>
#include <cstring>

#include "common/JSON/Codec.h"

namespace tarvo {
namespace {

enum MajorType : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kText = 3,
  kArray = 4,
  kMap = 5,
};

constexpr uint8_t kFalse = 0xF4;
constexpr uint8_t kTrue = 0xF5;
constexpr uint8_t kNull = 0xF6;
constexpr uint8_t kDouble = 0xFB;

// Writes an encoding at the end of a buffer through a plain pointer. Room is
// made in large steps and the buffer cut to what was written at the end: the
// vector's own appends, growing and zero-filling once for every small item,
// took a third of encoding a large body.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& buffer) : buffer_(buffer), used_(buffer.size()) {}
  ~Writer() { buffer_.resize(used_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for `length` more bytes, to be written at the pointer returned.
  uint8_t* Claim(size_t length) {
    if (buffer_.size() - used_ < length) Grow(length);
    uint8_t* at = buffer_.data() + used_;
    used_ += length;
    return at;
  }

 private:
  static constexpr size_t kFirstRoom = 256;
  void Grow(size_t length) { buffer_.resize(std::max({used_ + length, buffer_.size() * 2, kFirstRoom})); }

  std::vector<uint8_t>& buffer_;
  size_t used_;  // bytes of buffer_ holding the encoding; the rest is room
};

void WriteBigEndian(uint8_t* bytes, uint64_t number, int width) {
  for (int index = width - 1; index >= 0; --index, number >>= 8) bytes[index] = static_cast<uint8_t>(number);
}

// Shortest form: the argument inside the first byte up to 23, else 1, 2, 4 or
// 8 bytes after it.
void WriteHead(Writer& writer, MajorType major, uint64_t argument) {
  const uint8_t type = static_cast<uint8_t>(major << 5);
  if (argument < 24) {
    *writer.Claim(1) = type | static_cast<uint8_t>(argument);
    return;
  }
  const int width = argument <= 0xFF ? 1 : argument <= 0xFFFF ? 2 : argument <= 0xFFFFFFFFu ? 4 : 8;
  uint8_t* bytes = writer.Claim(1 + static_cast<size_t>(width));
  bytes[0] = type | static_cast<uint8_t>(24 + std::countr_zero(static_cast<unsigned>(width)));
  WriteBigEndian(bytes + 1, argument, width);
}

void WriteText(Writer& writer, const char* begin, const char* end) {
  const size_t length = static_cast<size_t>(end - begin);
  WriteHead(writer, kText, length);
  if (length != 0) std::memcpy(writer.Claim(length), begin, length);
}

void Write(Writer& writer, const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      *writer.Claim(1) = kNull;
      break;
    case Json::booleanValue:
      *writer.Claim(1) = value.asBool() ? kTrue : kFalse;
      break;
    case Json::intValue: {
      const int64_t number = value.asInt64();
      // ~number is -1 - number without the overflow of negating INT64_MIN.
      if (number >= 0) {
        WriteHead(writer, kUnsigned, static_cast<uint64_t>(number));
      } else {
        WriteHead(writer, kNegative, static_cast<uint64_t>(~number));
      }
      break;
    }
    case Json::uintValue:
      WriteHead(writer, kUnsigned, value.asUInt64());
      break;
    case Json::realValue: {
      uint8_t* bytes = writer.Claim(9);
      bytes[0] = kDouble;
      WriteBigEndian(bytes + 1, std::bit_cast<uint64_t>(value.asDouble()), 8);
      break;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) begin = end = nullptr;
      WriteText(writer, begin, end);
      break;
    }
    case Json::arrayValue:
      WriteHead(writer, kArray, value.size());
      // The end is asked for once: each call walks to it anew.
      for (auto element = value.begin(), end = value.end(); element != end; ++element) Write(writer, *element);
      break;
    case Json::objectValue:
      WriteHead(writer, kMap, value.size());
      // The value keeps its members in ascending byte order of their names,
      // so equal values always give equal bytes.
      for (auto member = value.begin(), end = value.end(); member != end; ++member) {
        const char* name_end = nullptr;
        const char* name = member.memberName(&name_end);
        WriteText(writer, name, name_end);
        Write(writer, *member);
      }
      break;
  }
}

}  // namespace

void CborEncoder(const Json::Value& value, std::vector<uint8_t>& buffer) {
  Writer writer(buffer);
  Write(writer, value);
}

}  // namespace tarvo
