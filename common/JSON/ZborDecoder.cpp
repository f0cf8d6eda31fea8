#include <zlib.h>

#include <algorithm>

#include "common/JSON/Codec.h"

namespace tarvo {
namespace {

std::string ZlibMessage(const z_stream& stream) { return stream.msg ? stream.msg : ""; }

void Fail(std::string& error, std::string text, DecodeFault fault, DecodeFault* fault_out) {
  error = std::move(text);
  if (fault_out) *fault_out = fault;
}

}  // namespace

bool ZborDecoder(const uint8_t* data, size_t length, Json::Value& value, std::string& error, DecodeFault* fault) {
  if (length > Limits::kMaxInflatedLength) {
    Fail(error, "", DecodeFault::kOverLimit, fault);
    return false;
  }
  // One byte above the limit tells "exactly at the limit" from "beyond it".
  constexpr size_t kCapacityLimit = Limits::kMaxInflatedLength + 1;
  std::vector<uint8_t> output(std::clamp<size_t>(length * 2, 64, kCapacityLimit));

  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  if (inflateInit(&stream) != Z_OK) {
    Fail(error, "", DecodeFault::kMalformed, fault);
    return false;
  }
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());

  for (;;) {
    if (stream.avail_out == 0) {
      if (output.size() == kCapacityLimit) {
        inflateEnd(&stream);
        Fail(error, "inflated body too large", DecodeFault::kOverLimit, fault);
        return false;
      }
      // Grows by three so that typical JSON ratios need few rounds.
      const size_t used = output.size();
      output.resize(std::min(used * 3, kCapacityLimit));
      stream.next_out = output.data() + used;
      stream.avail_out = static_cast<uInt>(output.size() - used);
    }
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    const bool input_exhausted = stream.avail_in == 0 && stream.avail_out > 0;
    if ((result != Z_OK && result != Z_BUF_ERROR) || input_exhausted) {
      Fail(error, ZlibMessage(stream), DecodeFault::kMalformed, fault);
      inflateEnd(&stream);
      return false;
    }
  }
  const size_t inflated = stream.total_out;
  inflateEnd(&stream);
  if (inflated > Limits::kMaxInflatedLength) {
    Fail(error, "inflated body too large", DecodeFault::kOverLimit, fault);
    return false;
  }
  return CborDecoder(output.data(), inflated, value, error, fault);
}

}  // namespace tarvo
