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

// Bytes are placed in room made once for the whole item, not pushed one by
// one: a large body holds thousands of small items.
void AppendBigEndian(std::vector<uint8_t>& buffer, uint64_t number, int width) {
  const size_t at = buffer.size();
  buffer.resize(at + static_cast<size_t>(width));
  uint8_t* bytes = buffer.data() + at;
  for (int index = width - 1; index >= 0; --index, number >>= 8) bytes[index] = static_cast<uint8_t>(number);
}

// Shortest form: the argument inside the first byte up to 23, else 1, 2, 4 or
// 8 bytes after it.
void AppendHead(std::vector<uint8_t>& buffer, MajorType major, uint64_t argument) {
  const uint8_t type = static_cast<uint8_t>(major << 5);
  if (argument < 24) {
    buffer.push_back(type | static_cast<uint8_t>(argument));
  } else if (argument <= 0xFF) {
    buffer.push_back(type | 24);
    AppendBigEndian(buffer, argument, 1);
  } else if (argument <= 0xFFFF) {
    buffer.push_back(type | 25);
    AppendBigEndian(buffer, argument, 2);
  } else if (argument <= 0xFFFFFFFFu) {
    buffer.push_back(type | 26);
    AppendBigEndian(buffer, argument, 4);
  } else {
    buffer.push_back(type | 27);
    AppendBigEndian(buffer, argument, 8);
  }
}

void AppendText(std::vector<uint8_t>& buffer, const char* begin, const char* end) {
  const size_t length = static_cast<size_t>(end - begin);
  AppendHead(buffer, kText, length);
  if (length == 0) return;
  const size_t at = buffer.size();
  buffer.resize(at + length);
  std::memcpy(buffer.data() + at, begin, length);
}

}  // namespace

void CborEncoder(const Json::Value& value, std::vector<uint8_t>& buffer) {
  switch (value.type()) {
    case Json::nullValue:
      buffer.push_back(kNull);
      break;
    case Json::booleanValue:
      buffer.push_back(value.asBool() ? kTrue : kFalse);
      break;
    case Json::intValue: {
      const int64_t number = value.asInt64();
      // ~number is -1 - number without the overflow of negating INT64_MIN.
      if (number >= 0) {
        AppendHead(buffer, kUnsigned, static_cast<uint64_t>(number));
      } else {
        AppendHead(buffer, kNegative, static_cast<uint64_t>(~number));
      }
      break;
    }
    case Json::uintValue:
      AppendHead(buffer, kUnsigned, value.asUInt64());
      break;
    case Json::realValue:
      buffer.push_back(kDouble);
      AppendBigEndian(buffer, std::bit_cast<uint64_t>(value.asDouble()), 8);
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) begin = end = nullptr;
      AppendText(buffer, begin, end);
      break;
    }
    case Json::arrayValue:
      AppendHead(buffer, kArray, value.size());
      // The end is asked for once: each call walks to it anew.
      for (auto element = value.begin(), end = value.end(); element != end; ++element) CborEncoder(*element, buffer);
      break;
    case Json::objectValue:
      AppendHead(buffer, kMap, value.size());
      // The value keeps its members in ascending byte order of their names,
      // so equal values always give equal bytes.
      for (auto member = value.begin(), end = value.end(); member != end; ++member) {
        const char* name_end = nullptr;
        const char* name = member.memberName(&name_end);
        AppendText(buffer, name, name_end);
        CborEncoder(*member, buffer);
      }
      break;
  }
}

}  // namespace tarvo
