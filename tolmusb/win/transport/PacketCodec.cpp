#include "tolmusb/win/transport/PacketCodec.h"

#include <cstdarg>

#include "common/Core/Buffer.h"
#include "common/Core/BufferPool.h"
#include "tolmusb/win/transport/Compression.h"
#include "tolmusb/win/transport/PacketFormat.h"

namespace tarvo::USB {

using namespace Packet;

namespace {

Side PeerOf(Side side) { return side == Side::kSharing ? Side::kUsing : Side::kSharing; }

// Returns a pooled buffer when the scope ends.
struct PooledBuffer {
  std::shared_ptr<CBuffer> buffer;
  ~PooledBuffer() {
    if (buffer) CBufferPool::Instance()->ReturnBuffer(std::move(buffer));
  }
};

}  // namespace

PacketCodec::PacketCodec(const Core::Logging::Logger& logger, Delegate& delegate, size_t sent_byte_limit)
    : logger_(logger), delegate_(delegate), sent_(sent_byte_limit) {}

void PacketCodec::SetSide(Side side) { side_ = side; }
void PacketCodec::SetCounter(uint64_t value) { counter_ = value; }

uint64_t PacketCodec::TakeNumber() {
  uint64_t number = ++counter_;
  while (number == 0) number = ++counter_;
  return number;
}

void PacketCodec::SetKind(int kind) { kind_ = kind; }
int PacketCodec::GetKind() const { return kind_; }

void PacketCodec::SetKey(const std::string& key, bool replace) {
  std::lock_guard lock(key_lock_);
  if (!key.empty() && (replace || key_.empty())) key_ = key;
}

bool PacketCodec::HasKey() {
  std::lock_guard lock(key_lock_);
  return !key_.empty();
}

std::string PacketCodec::GetKey() {
  std::lock_guard lock(key_lock_);
  return key_;
}

void PacketCodec::SetEncryption(bool on) { encryption_ = on; }
bool PacketCodec::IsEncrypting() { return encryption_ && HasKey(); }
void PacketCodec::SetCipher(Cipher cipher) { cipher_ = cipher; }

int PacketCodec::CompressRequest(CBuffer& packet, std::shared_ptr<CBuffer>& compressed) {
  const int kind = kind_;
  if (kind == kKindNone || packet.GetSize() < kHeaderBytes) return 0;
  const ICompression& codec = GetCompression(kind);
  auto output = CBufferPool::Instance()->GetBuffer(packet.GetSize());
  const size_t length = packet.GetSize() - kHeaderBytes;
  const int result = codec.Compress(packet.GetData() + kHeaderBytes, length, *output, kHeaderBytes);
  if (result != ICompression::kCompressed) {
    CBufferPool::Instance()->ReturnBuffer(std::move(output));
    return result == ICompression::kNotCompressed ? 0 : 22;
  }
  const uint32_t type_word = ReadU32(packet.GetData()) | kCompressed | (kind == kKindLz4 ? kLz4 : kZlib);
  WriteHeader(output->GetData(), type_word, static_cast<uint32_t>(output->GetSize() - kHeaderBytes));
  compressed = std::move(output);
  return 0;
}

bool PacketCodec::EncryptRequest(CBuffer& packet, uint64_t number) {
  if (!encryption_) return true;
  const std::string key = GetKey();
  if (key.empty()) return true;
  const uint32_t type_word = ReadU32(packet.GetData()) | kEncrypted;
  if (cipher_ == Cipher::kAes256Gcm) {
    if (!sealing_.Seal(key, side_, number, type_word, packet, kHeaderBytes)) return false;
  } else {
    Rc4Apply(key, packet.GetData() + kHeaderBytes, packet.GetSize() - kHeaderBytes);
  }
  WriteHeader(packet.GetData(), type_word, static_cast<uint32_t>(packet.GetSize() - kHeaderBytes));
  return true;
}

std::shared_ptr<CBuffer> PacketCodec::MakeParcel(uint64_t number, const uint8_t* inner, size_t length) {
  auto parcel = CBufferPool::Instance()->GetBuffer(length + kHeaderBytes + kParcelNumberBytes);
  uint8_t* bytes = parcel->GetData();
  WriteHeader(bytes, kNumberedParcel, static_cast<uint32_t>(length + kParcelNumberBytes));
  WriteU64(bytes + kHeaderBytes, number);
  std::memcpy(bytes + kHeaderBytes + kParcelNumberBytes, inner, length);
  return parcel;
}

void PacketCodec::MakeAck(uint64_t number, uint8_t (&bytes)[16]) {
  WriteHeader(bytes, kNumberedAck, 8);
  WriteU64(bytes + kHeaderBytes, number);
}

PacketCodec::Result PacketCodec::Fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logger_.VLog(Core::Logging::kError, format, arguments);
  va_end(arguments);
  return Result::kError;
}

PacketCodec::Result PacketCodec::Dispatch(uint32_t type_word, uint8_t* body, size_t length) {
  return DispatchPacket(type_word, body, length, 0);
}

bool PacketCodec::Decrypt(uint32_t type_word, uint8_t*& body, size_t& length, uint64_t parcel_number) {
  const std::string key = GetKey();
  if (key.empty()) {
    Fail("decrypt error: there is no key");
    return false;
  }
  if (cipher_ != Cipher::kAes256Gcm) {
    Rc4Apply(key, body, length);
    return true;
  }
  uint64_t counter = 0;
  size_t plain_length = 0;
  if (!opening_.Open(key, PeerOf(side_), type_word, body, length, counter, plain_length)) {
    Fail("decrypt error: the packet failed its authentication");
    return false;
  }
  // Inside a parcel the sealed counter must be the parcel's number (whose
  // repeats the parcel list drops); outside, counters only grow.
  const bool fresh = parcel_number != 0 ? counter == parcel_number : counter > last_unwrapped_counter_;
  if (!fresh) {
    Fail("decrypt error: packet counter %llu replayed or out of place", static_cast<unsigned long long>(counter));
    return false;
  }
  if (parcel_number == 0) last_unwrapped_counter_ = counter;
  body += kSealCounterBytes;
  length = plain_length;
  return true;
}

PacketCodec::Result PacketCodec::DispatchPacket(uint32_t type_word, uint8_t* body, size_t length,
                                                uint64_t parcel_number) {
  const bool parcels_allowed = parcel_number == 0;
  const uint32_t type = type_word & kTypeMask;
  PooledBuffer inflated;
  if (length != 0) {
    if (type_word & kEncrypted) {
      if (!Decrypt(type_word, body, length, parcel_number)) return Result::kError;
    } else if ((type == kRequest || type == kRequestAlternate) && IsEncrypting()) {
      return Fail("decrypt error: an unencrypted packet on an encrypted connection");
    }
    if (type_word & kCompressed) {
      const int kind = (type_word & kLz4) ? kKindLz4 : (type_word & kZlib) ? kKindZlib : kind_.load();
      if (kind != kKindNone) {
        inflated.buffer = CBufferPool::Instance()->GetBuffer(kInflateStartBytes);
        if (!GetCompression(kind).Decompress(body, length, *inflated.buffer, 0, kMaxBodyBytes)) {
          return Fail("uncompression error");
        }
        body = inflated.buffer->GetData();
        length = inflated.buffer->GetSize();
      }
    }
  }
  switch (type) {
    case kRequestAlternate:
    case kRequest:
      if (length == 0) return Fail("Irp packet size error");
      delegate_.OnRecord(body, length);
      return Result::kContinue;
    case kReset:
      if (length != 0) return Fail("Reset packet size error");
      delegate_.OnReset();
      return Result::kStop;
    case kSetCompress:
      if (length != 0) return Fail("SetCompress packet size error");
      delegate_.OnSetCompress(KindOfSetCompress(type_word));
      return Result::kContinue;
    case kNumberedParcel:
      if (length == 0) return Fail("Numbered packet size error");
      if (!parcels_allowed) return Fail("we don't allow recursive numbered parcel");
      return OnNumberedParcel(body, length);
    case kNumberedAck:
      if (length == 0) return Fail("Numbered ack size error");
      if (!parcels_allowed) return Fail("we don't allow numbered ack");
      return OnNumberedAck(body, length);
    default:
      return Fail("Unknown packet type (0x%x) received.", type_word);
  }
}

PacketCodec::Result PacketCodec::OnNumberedParcel(uint8_t* body, size_t length) {
  if (length < kHeaderBytes + kParcelNumberBytes) return Fail("wrong size");
  const uint64_t number = ReadU64(body);
  if (number == 0) return Fail("we don't expect number 0");
  const bool fresh = received_.Insert(number);
  uint8_t ack[16];
  MakeAck(number, ack);
  delegate_.OnAcknowledge(ack, sizeof ack);
  if (!fresh) return Result::kContinue;
  uint8_t* inner = body + kParcelNumberBytes;
  const uint32_t inner_type = ReadU32(inner);
  const uint32_t inner_size = ReadU32(inner + 4);
  const size_t tail = length - kParcelNumberBytes - kHeaderBytes;
  if (inner_size != tail) {
    return Fail("numbered packet %llu has wrong tail size (tail packet type %x expected tail size %d but actual %d)",
                static_cast<unsigned long long>(number), inner_type, static_cast<int>(inner_size),
                static_cast<int>(tail));
  }
  return DispatchPacket(inner_type, tail != 0 ? inner + kHeaderBytes : nullptr, tail, number);
}

PacketCodec::Result PacketCodec::OnNumberedAck(const uint8_t* body, size_t length) {
  if (length < 8 || length % 8 != 0) return Fail("wrong size");
  for (size_t offset = 0; offset < length; offset += 8) {
    const uint64_t number = ReadU64(body + offset);
    if (number == 0) return Fail("we don't expect number 0");
    sent_.Remove(number);
  }
  return Result::kContinue;
}

}  // namespace tarvo::USB
