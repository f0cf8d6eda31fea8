#include "common/JSON/Frame.h"

#include <zlib.h>

#include "common/JSON/Codec.h"
#include "common/JSON/Converters.h"
#include "common/JSON/ScratchBuffer.h"

namespace tarvo::JSON::Frame {
namespace {

// One deflate state per thread, reset for every frame: setting one up costs
// a quarter megabyte allocated and cleared, more than a large frame's own
// compression on a busy machine. Same level and format as compress().
class Deflater {
 public:
  Deflater() { ready_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `length` bytes at `input` into `output`, which has room for
  // deflateBound's count; the compressed length, 0 when zlib failed.
  size_t Compress(const uint8_t* input, size_t length, uint8_t* output, size_t room) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return 0;
    stream_.next_in = const_cast<Bytef*>(input);
    stream_.avail_in = static_cast<uInt>(length);
    stream_.next_out = output;
    stream_.avail_out = static_cast<uInt>(room);
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return 0;
    return stream_.total_out;
  }
  size_t Bound(size_t length) { return ready_ ? deflateBound(&stream_, static_cast<uLong>(length)) : 0; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Compresses `body` into `frame` as a frame of type ZBOR; false when zlib
// fails (the caller sends the body plain).
bool Compress(const std::vector<uint8_t>& body, std::vector<uint8_t>& frame) {
  thread_local Deflater deflater;
  frame.resize(kHeadSize + deflater.Bound(body.size()));
  const size_t compressed_length =
      deflater.Compress(body.data(), body.size(), frame.data() + kHeadSize, frame.size() - kHeadSize);
  if (compressed_length == 0) return false;
  frame.resize(kHeadSize + compressed_length);
  frame[kLengthSize] = kPayloadZbor;
  return true;
}

}  // namespace

std::vector<uint8_t> Build(const Json::Value& packet) {
  thread_local std::vector<uint8_t> kept;
  ScratchBuffer body(kept);
  CborEncoder(packet, body.bytes());
  std::vector<uint8_t> frame;
  if (body.bytes().size() <= kCompressAbove || !Compress(body.bytes(), frame)) {
    frame.clear();
    frame.reserve(kHeadSize + body.bytes().size());
    frame.resize(kHeadSize);
    frame[kLengthSize] = kPayloadCbor;
    frame.insert(frame.end(), body.bytes().begin(), body.bytes().end());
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
