// The packets a peer sends over a device connection, as the link's receive
// loop hands them to the codec: 8-byte headers {type word, size} each
// followed by its body, until a RESET, a refused packet or the input's end.
// The first byte sets the connection up: the side we are (bit 0), the
// compression kind (bits 1-2), encryption on (bit 3) and its cipher (bit 4).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Core/Logging.h"
#include "tolmusb/win/transport/PacketCodec.h"
#include "tolmusb/win/transport/PacketFormat.h"

namespace {

using namespace tarvo::USB;

class Sink : public PacketCodec::Delegate {
 public:
  // Every byte handed on is read, so that a record reaching past its
  // buffer shows.
  void OnRecord(const uint8_t* record, size_t length) override { Touch(record, length); }
  void OnReset() override {}
  void OnSetCompress(int) override {}
  void OnAcknowledge(uint64_t number) override { checksum_ = static_cast<uint8_t>(checksum_ + number); }

 private:
  void Touch(const uint8_t* bytes, size_t length) {
    for (size_t index = 0; index < length; ++index) checksum_ = static_cast<uint8_t>(checksum_ + bytes[index]);
  }
  volatile uint8_t checksum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t setup = data[0];
  TARVO_LOGGER(logger);
  Sink sink;
  PacketCodec codec(logger, sink, 1 << 20);
  codec.SetSide((setup & 1) != 0 ? Packet::Side::kUsing : Packet::Side::kSharing);
  codec.SetKind((setup >> 1) & 3);
  if ((setup & 8) != 0) {
    codec.SetKey("fuzz-key", false);
    codec.SetEncryption(true);
    codec.SetCipher((setup & 16) != 0 ? Packet::Cipher::kAes256Gcm : Packet::Cipher::kRc4);
  }
  size_t at = 1;
  while (size - at >= Packet::kHeaderBytes) {
    const uint32_t type_word = Packet::ReadU32(data + at);
    const uint32_t length = Packet::ReadU32(data + at + 4);
    at += Packet::kHeaderBytes;
    // The link refuses a longer header before reading its body.
    if (length > PacketCodec::kMaxWireBodyBytes || length > size - at) break;
    std::unique_ptr<uint8_t[]> body(length != 0 ? new uint8_t[length] : nullptr);
    if (length != 0) std::copy(data + at, data + at + length, body.get());
    at += length;
    if (codec.Dispatch(type_word, body.get(), length) != PacketCodec::Result::kContinue) break;
  }
  return 0;
}
