#include "common/JSON/Frame.h"

#include <zlib.h>

#include "common/JSON/Codec.h"
#include "common/JSON/Converters.h"

namespace tarvo::JSON::Frame {
namespace {

// Compresses the body of `frame` into a new frame of type ZBOR; false when
// zlib fails (the caller keeps the plain frame).
bool Compress(const std::vector<uint8_t>& frame, std::vector<uint8_t>& compressed) {
  const size_t body_length = frame.size() - kHeadSize;
  uLongf compressed_length = static_cast<uLongf>(frame.size() * 2 + 12);
  compressed.resize(kHeadSize + compressed_length);
  if (compress(compressed.data() + kHeadSize, &compressed_length, frame.data() + kHeadSize,
               static_cast<uLong>(body_length)) != Z_OK) {
    return false;
  }
  compressed.resize(kHeadSize + compressed_length);
  compressed[kLengthSize] = kPayloadZbor;
  return true;
}

}  // namespace

std::vector<uint8_t> Build(const Json::Value& packet) {
  std::vector<uint8_t> frame(kHeadSize);
  frame[kLengthSize] = kPayloadCbor;
  CborEncoder(packet, frame);
  if (frame.size() > kHeadSize + kCompressAbove) {
    std::vector<uint8_t> compressed;
    if (Compress(frame, compressed)) frame.swap(compressed);
  }
  WriteLength(static_cast<uint32_t>(frame.size() - kLengthSize), frame.data());
  return frame;
}

uint32_t ReadLength(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLength(uint32_t length, uint8_t* bytes) {
  for (size_t index = 0; index < kLengthSize; ++index) bytes[index] = static_cast<uint8_t>(length >> (8 * index));
}

}  // namespace tarvo::JSON::Frame
