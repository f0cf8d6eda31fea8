#include <zlib.h>

#include <algorithm>

#include "common/JSON/Codec.h"
#include "common/JSON/ScratchBuffer.h"

namespace tarvo {
namespace {

std::string ZlibMessage(const z_stream& stream) { return stream.msg ? stream.msg : ""; }

void Fail(std::string& error, std::string text, DecodeFault fault, DecodeFault* fault_out) {
  error = std::move(text);
  if (fault_out) *fault_out = fault;
}

// One inflate state per thread, reset for every body: setting one up
// allocates its state and, at the first output, a 32 KiB window.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit(&stream_) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Null when zlib could not set the state up.
  z_stream* Reset() { return ready_ && inflateReset(&stream_) == Z_OK ? &stream_ : nullptr; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

bool ZborDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error, DecodeFault* fault,
                 size_t* value_bytes) {
  if (length > Limits::kMaxInflatedLength) {
    Fail(error, "", DecodeFault::kOverLimit, fault);
    return false;
  }
  // One byte above the limit tells "exactly at the limit" from "beyond it".
  constexpr size_t kCapacityLimit = Limits::kMaxInflatedLength + 1;
  thread_local std::vector<uint8_t> kept;
  JSON::ScratchBuffer scratch(kept);
  std::vector<uint8_t>& output = scratch.bytes();
  output.resize(std::clamp<size_t>(length * 2, 64, kCapacityLimit));

  thread_local Inflater inflater;
  z_stream* stream = inflater.Reset();
  if (!stream) {
    Fail(error, "", DecodeFault::kMalformed, fault);
    return false;
  }
  stream->next_in = const_cast<Bytef*>(data);
  stream->avail_in = static_cast<uInt>(length);
  stream->next_out = output.data();
  stream->avail_out = static_cast<uInt>(output.size());

  for (;;) {
    if (stream->avail_out == 0) {
      if (output.size() == kCapacityLimit) {
        Fail(error, "inflated body too large", DecodeFault::kOverLimit, fault);
        return false;
      }
      // Grows by three so that typical JSON ratios need few rounds.
      const size_t used = output.size();
      output.resize(std::min(used * 3, kCapacityLimit));
      stream->next_out = output.data() + used;
      stream->avail_out = static_cast<uInt>(output.size() - used);
    }
    const int result = inflate(stream, Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    const bool input_exhausted = stream->avail_in == 0 && stream->avail_out > 0;
    if ((result != Z_OK && result != Z_BUF_ERROR) || input_exhausted) {
      Fail(error, ZlibMessage(*stream), DecodeFault::kMalformed, fault);
      return false;
    }
  }
  const size_t inflated = stream->total_out;
  if (inflated > Limits::kMaxInflatedLength) {
    Fail(error, "inflated body too large", DecodeFault::kOverLimit, fault);
    return false;
  }
  return CborDecoder(output.data(), inflated, value, error, fault, value_bytes);
}

}  // namespace tarvo
