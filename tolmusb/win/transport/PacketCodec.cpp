/*
 * Converts packets between their plain form and the bytes a link carries. Outgoing, a request may
 * be compressed first, then leaves bare through PrepareUnwrapped or numbered inside a parcel; both
 * draw on one counter, and either seal the whole packet or apply RC4 to a request's body.
 * Incoming, Dispatch undoes the layers in reverse order, sends a parcel's inner packet through
 * DispatchPacket a second time, and reports to the delegate. Key and cipher together decide
 * between sealing and RC4, so a change of either also changes which received packets are accepted.
 */
#include "tolmusb/win/transport/PacketCodec.h"

#include <cstdarg>

#include "common/Core/Buffer.h"
#include "common/Core/BufferPool.h"
#include "tolmusb/win/transport/Compression.h"
#include "tolmusb/win/transport/PacketFormat.h"

namespace tarvo::USB {

using namespace Packet;

namespace {

// Opening needs the side that sealed the packet, which is the other one, because the side is part
// of the nonce.
Side PeerOf(Side side) { return side == Side::kSharing ? Side::kUsing : Side::kSharing; }

// Returns a pooled buffer when the scope ends.
struct PooledBuffer {
  std::shared_ptr<CBuffer> buffer;
  ~PooledBuffer() {
    if (buffer) CBufferPool::Instance()->ReturnBuffer(std::move(buffer));
  }
};

// The peer's parcel counter start: its first parcel is one above it.
uint64_t PeerCounterStart(Side side) {
  return side == Side::kSharing ? kUsingCounterStart : kSharingCounterStart;
}

// What follows the header of a packet.
std::span<const uint8_t> Body(const CBuffer& packet) {
  // Needs a packet of at least kHeaderBytes, since the subtraction is unsigned.
  return {packet.GetData() + kHeaderBytes, packet.GetSize() - kHeaderBytes};
}

// RC4 over a request body in place, when encryption is on.
void EncryptRc4Request(CBuffer& packet, const std::string& key) {
  // A packet with no body keeps its type word without kEncrypted. RC4 does not change the length,
  // so only the type word of the header is rewritten below.
  if (key.empty() || packet.GetSize() <= kHeaderBytes) return;
  Rc4Apply(key, packet.GetData() + kHeaderBytes, packet.GetSize() - kHeaderBytes);
  WriteAt<uint32_t>(packet.GetData(), 0, ReadU32(packet.GetData()) | kEncrypted);
}

}  // namespace

// received_ can read side_ here because side_ is declared before it and already holds its default,
// kUsing; the floor therefore starts at kSharingCounterStart.
PacketCodec::PacketCodec(const Core::Logging::Logger& logger, Delegate& delegate, size_t sent_byte_limit)
    : logger_(logger), delegate_(delegate), sent_(sent_byte_limit), received_(PeerCounterStart(side_)) {}

// The floor moves together with the side, because the number the peer's parcels start from depends
// on which side the peer is.
void PacketCodec::SetSide(Side side) {
  side_ = side;
  received_.SetFloor(PeerCounterStart(side));
}

void PacketCodec::SetCounter(uint64_t value) { counter_ = value; }

// After the largest 64-bit value the increment wraps to 0, which is skipped: the receiver refuses
// parcel number 0, and a counter of 0 stands for "not sealed" in OnNumberedParcel.
uint64_t PacketCodec::TakeNumber() {
  uint64_t number = ++counter_;
  while (number == 0) number = ++counter_;
  return number;
}

// Clearing the backoff lets the new kind be tried at once, whatever the bodies sent under the
// previous kind showed.
void PacketCodec::SetKind(int kind) {
  kind_ = kind;
  backoff_.Clear();
}
int PacketCodec::GetKind() const { return kind_; }

void PacketCodec::SetKey(const std::string& key, bool replace) {
  std::lock_guard lock(key_lock_);
  // With "A" stored, SetKey("B", false) leaves "A" and SetKey("B", true) stores "B". Since an
  // empty key is ignored even with `replace`, HasKey stays true once it has been true.
  if (!key.empty() && (replace || key_.empty())) key_ = key;
}

bool PacketCodec::HasKey() {
  std::lock_guard lock(key_lock_);
  return !key_.empty();
}

// Hands out a copy, so that ciphers run on it without holding key_lock_ while another thread may
// replace the key.
std::string PacketCodec::GetKey() {
  std::lock_guard lock(key_lock_);
  return key_;
}

void PacketCodec::SetEncryption(bool on) { encryption_ = on; }
bool PacketCodec::IsEncrypting() { return encryption_ && HasKey(); }
void PacketCodec::SetCipher(Cipher cipher) { cipher_ = cipher; }
// encryption_ plays no part here: once the cipher is AES-256-GCM and a key is stored, packets are
// sealed even with encryption switched off.
bool PacketCodec::IsSealing() { return cipher_ == Cipher::kAes256Gcm && HasKey(); }

bool PacketCodec::SealsWhereItLies() { return IsSealing() && kind_ == kKindNone; }

bool PacketCodec::JoinRest(CBuffer& packet, std::span<const uint8_t> rest) {
  return rest.empty() || packet.Append(rest.data(), rest.size()) == packet.GetSize();
}

int PacketCodec::CompressRequest(CBuffer& packet, std::shared_ptr<CBuffer>& compressed) {
  // Read once, so that the codec used and the flag written into the type word agree even if
  // SetKind runs meanwhile.
  const int kind = kind_;
  if (kind == kKindNone || packet.GetSize() < kHeaderBytes) return 0;
  const size_t length = packet.GetSize() - kHeaderBytes;
  // Bodies too short for any codec say nothing of the data's kind.
  const bool counts = length >= ICompression::kMinimumBytes;
  // Bodies under kMinimumBytes go to the codec without asking the backoff, and are not recorded in
  // it when they fail to shrink.
  if (counts && !backoff_.ShouldTry(length)) return 0;
  const ICompression& codec = GetCompression(kind);
  auto output = CBufferPool::Instance()->GetBuffer(packet.GetSize());
  // The codec writes from kHeaderBytes on, leaving room for the header, which can only be written
  // once the compressed length is known.
  const int result = codec.Compress(packet.GetData() + kHeaderBytes, length, *output, kHeaderBytes);
  if (result != ICompression::kCompressed) {
    CBufferPool::Instance()->ReturnBuffer(std::move(output));
    if (result == ICompression::kNotCompressed && counts) backoff_.DidNotShrink(length);
    // A body that does not shrink is no failure: 0 is returned with `compressed` untouched, which
    // tells the caller to send `packet` as it is.
    return result == ICompression::kNotCompressed ? 0 : 22;
  }
  backoff_.Clear();
  // The codec is named in the type word, so the receiver can inflate the body without relying on
  // its own current kind.
  const uint32_t type_word = ReadAt<uint32_t>(packet.GetData(), 0) | kCompressed | (kind == kKindLz4 ? kLz4 : kZlib);
  WriteHeader(output->GetData(), type_word, static_cast<uint32_t>(output->GetSize() - kHeaderBytes));
  compressed = std::move(output);
  return 0;
}

// The caller holds seal_lock_ since before it took `counter`. The flags go into the type word
// before sealing because the tag covers that word; the header is written afterwards, when the
// sealed size is known. A 100-byte body gives a header length of 124.
bool PacketCodec::SealLocked(uint32_t type, std::initializer_list<std::span<const uint8_t>> body, CBuffer& out,
                             Stream stream, uint64_t counter) {
  const uint32_t type_word = type | kEncrypted | kSealed;
  if (!sealing_.Seal(GetKey(), side_, stream, counter, type_word, body, out, kHeaderBytes)) return false;
  WriteHeader(out.GetData(), type_word, static_cast<uint32_t>(out.GetSize() - kHeaderBytes));
  return true;
}

bool PacketCodec::PrepareUnwrapped(CBuffer& packet, bool request, std::span<const uint8_t> rest) {
  if (IsSealing()) {
    // Sealed into a second buffer, which then takes the packet's place.
    PooledBuffer sealed{CBufferPool::Instance()->GetBuffer(packet.GetSize() + rest.size() + kSealOverhead)};
    {
      std::lock_guard lock(seal_lock_);
      // The number is taken under the lock, as the cipher refuses counters that do not grow. When
      // sealing fails the number is spent and `packet` keeps its plain bytes.
      if (!SealLocked(ReadAt<uint32_t>(packet.GetData(), 0), {Body(packet), rest}, *sealed.buffer,
                      Stream::kPackets, TakeNumber())) {
        return false;
      }
    }
    // After the swap the guard holds the plain packet's buffer and returns that one to the pool.
    packet.Swap(*sealed.buffer);
    return true;
  }
  if (!JoinRest(packet, rest)) return false;
  // Unsealed, the number does not travel with the packet; it is still used up, so the next
  // parcel's number is one higher.
  TakeNumber();
  if (request && encryption_) EncryptRc4Request(packet, GetKey());
  return true;
}

std::shared_ptr<CBuffer> PacketCodec::MakeOutgoingParcel(CBuffer& packet, bool request, uint64_t& number,
                                                         std::span<const uint8_t> rest) {
  if (!IsSealing()) {
    // On this path `packet` itself changes: `rest` is appended and RC4 runs in place before the
    // result is copied into the parcel. The parcel's number stays readable.
    if (!JoinRest(packet, rest)) return nullptr;
    number = TakeNumber();
    if (request && encryption_) EncryptRc4Request(packet, GetKey());
    return MakeParcel(number, packet.GetData(), packet.GetSize());
  }
  // Sealed, the parcel covers its inner packet, which stays as it is: its
  // number and the packet are sealed straight into the parcel.
  auto parcel = CBufferPool::Instance()->GetBuffer(kHeaderBytes + kSealOverhead + kParcelNumberBytes +
                                                   packet.GetSize() + rest.size());
  std::lock_guard lock(seal_lock_);
  number = TakeNumber();
  uint8_t number_bytes[kParcelNumberBytes];
  WriteAt<uint64_t>(number_bytes, 0, number);
  // The number serves both as the counter and as the first bytes of the plaintext;
  // OnNumberedParcel compares the two.
  if (!SealLocked(kNumberedParcel, {number_bytes, {packet.GetData(), packet.GetSize()}, rest}, *parcel,
                  Stream::kPackets, number)) {
    CBufferPool::Instance()->ReturnBuffer(std::move(parcel));
    return nullptr;
  }
  return parcel;
}

// Three numbers make a 24-byte body, or 48 bytes once sealed. The plain packet is built first in
// either case and is the source of the sealing.
std::shared_ptr<CBuffer> PacketCodec::MakeAcks(const std::vector<uint64_t>& numbers) {
  auto acks = CBufferPool::Instance()->GetBuffer(kHeaderBytes + 8 * numbers.size());
  uint8_t* bytes = acks->GetData();
  WriteHeader(bytes, kNumberedAck, static_cast<uint32_t>(8 * numbers.size()));
  for (size_t index = 0; index < numbers.size(); ++index) WriteAt<uint64_t>(bytes + kHeaderBytes + 8 * index, 0, numbers[index]);
  if (!IsSealing()) return acks;
  PooledBuffer plain{std::move(acks)};
  auto sealed = CBufferPool::Instance()->GetBuffer(plain.buffer->GetSize() + kSealOverhead);
  std::lock_guard lock(seal_lock_);
  // Counted apart from the parcels. The increment comes first, so the first counter is 1, which
  // passes the receiver's check against its initial 0.
  if (!SealLocked(kNumberedAck, {Body(*plain.buffer)}, *sealed, Stream::kAcks, ++ack_counter_)) {
    CBufferPool::Instance()->ReturnBuffer(std::move(sealed));
    return nullptr;
  }
  return sealed;
}

// Copies `inner`, so the parcel does not depend on the caller's buffer afterwards. An inner packet
// of 50 bytes gives a header length of 58.
std::shared_ptr<CBuffer> PacketCodec::MakeParcel(uint64_t number, const uint8_t* inner, size_t length) {
  auto parcel = CBufferPool::Instance()->GetBuffer(length + kHeaderBytes + kParcelNumberBytes);
  uint8_t* bytes = parcel->GetData();
  WriteHeader(bytes, kNumberedParcel, static_cast<uint32_t>(length + kParcelNumberBytes));
  WriteAt<uint64_t>(bytes + kHeaderBytes, 0, number);
  std::memcpy(bytes + kHeaderBytes + kParcelNumberBytes, inner, length);
  return parcel;
}

// Returns kError so that a caller can log and refuse in one statement; callers that answer with
// false or kDropLink ignore the value.
PacketCodec::Result PacketCodec::Fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logger_.VLog(Core::Logging::kError, format, arguments);
  va_end(arguments);
  return Result::kError;
}

PacketCodec::Result PacketCodec::Dispatch(uint32_t type_word, uint8_t* body, size_t length) {
  return DispatchPacket(type_word, body, length, false);
}

// `body` and `length` are changed only on success. The type word must be passed exactly as
// received, flags included, since the tag covers it.
bool PacketCodec::Open(uint32_t type_word, uint8_t*& body, size_t& length, uint64_t& counter, uint8_t* into) {
  const uint32_t type = type_word & kTypeMask;
  const Stream stream = type == kNumberedAck ? Stream::kAcks : Stream::kPackets;
  size_t plain_length = 0;
  if (!opening_.Open(GetKey(), PeerOf(side_), stream, type_word, body, length, counter, plain_length, into)) {
    Fail("decrypt error: the packet failed its authentication");
    return false;
  }
  // A parcel's counter is its number, whose repeats the parcel list drops;
  // the other counters only grow.
  if (type != kNumberedParcel) {
    // Compared only after the tag has passed, so bytes that fail authentication cannot move the
    // stored counter. Gaps are fine: after 7, counter 9 is accepted, and 8 is then refused.
    uint64_t& last = stream == Stream::kAcks ? last_ack_counter_ : last_unwrapped_counter_;
    if (counter <= last) {
      Fail("decrypt error: packet counter %llu replayed or out of place", static_cast<unsigned long long>(counter));
      return false;
    }
    last = counter;
  }
  body = into ? into : body + kSealCounterBytes;
  length = plain_length;
  return true;
}

PacketCodec::Result PacketCodec::OpenIntoRoom(uint32_t type_word, uint8_t* body, size_t length, uint8_t* room) {
  uint64_t counter = 0;
  // Open also checks the counter, so a record that decrypted correctly under a repeated counter is
  // dropped from the room as well.
  if (!Open(type_word, body, length, counter, room)) {
    delegate_.EndRecordRoom(false);
    return Result::kDropLink;
  }
  delegate_.EndRecordRoom(true);
  return Result::kContinue;
}

bool PacketCodec::DecryptRc4(uint32_t type_word, uint8_t* body, size_t length) {
  const uint32_t type = type_word & kTypeMask;
  // Nobody encrypts anything else: such a packet was sealed for a peer
  // that does, or forged.
  if (type != kRequest && type != kRequestAlternate) {
    Fail("decrypt error: a packet of type %u is never encrypted", type);
    return false;
  }
  const std::string key = GetKey();
  if (key.empty()) {
    Fail("decrypt error: there is no key");
    return false;
  }
  // RC4 is an XOR with the keystream, so the call that encrypted the body also decrypts it, with
  // the length unchanged.
  Rc4Apply(key, body, length);
  return true;
}

// The order is fixed: decrypt, inflate, then act on the type, so the size checks in the switch see
// plain lengths. `inside_parcel` is true only for the call from OnNumberedParcel, and keeps the
// nesting to one level.
PacketCodec::Result PacketCodec::DispatchPacket(uint32_t type_word, uint8_t* body, size_t length,
                                                bool inside_parcel) {
  const uint32_t type = type_word & kTypeMask;
  const bool request = type == kRequest || type == kRequestAlternate;
  uint64_t sealed_as = 0;
  PooledBuffer inflated;
  if (!inside_parcel && IsSealing()) {
    // A sealed parcel covers its inner packet; anything else comes sealed.
    if ((type_word & (kEncrypted | kSealed)) != (kEncrypted | kSealed) || length == 0) {
      Fail("decrypt error: an unencrypted packet on an encrypted connection (type word 0x%x, %zu bytes)", type_word,
           length);
      return Result::kDropLink;
    }
    // A plain request's record is opened straight into the room its
    // receiver keeps for it, rather than in place and then copied there.
    if (request && !(type_word & kCompressed) && length > kSealOverhead) {
      // A 124-byte sealed body asks for room for 100 bytes. Compressed records cannot take this
      // way, because they still have to be inflated after opening.
      if (uint8_t* room = delegate_.RecordRoom(length - kSealOverhead)) {
        return OpenIntoRoom(type_word, body, length, room);
      }
    }
    // Even a RESET arrives with a sealed body, 24 bytes long, and has length 0 from here on.
    if (!Open(type_word, body, length, sealed_as)) return Result::kDropLink;
  } else if (inside_parcel && IsSealing() && (type_word & kEncrypted) && length != 0) {
    // The parcel's seal already covers its inner packet, so a second layer is refused, while a
    // plain request inside falls through these branches and is accepted.
    return Fail("decrypt error: a sealed packet inside a sealed parcel");
  } else if (type_word & kSealed) {
    return Fail("decrypt error: a sealed packet on a connection that agreed no cipher");
  } else if ((type_word & kEncrypted) && length != 0) {
    if (!DecryptRc4(type_word, body, length)) return Result::kError;
  } else if (request && length != 0 && IsEncrypting() && !IsSealing()) {
    // Applies to RC4 connections only, and only to requests, since control packets and parcels
    // travel unencrypted there.
    return Fail("decrypt error: an unencrypted packet on an encrypted connection");
  }
  if (length != 0 && (type_word & kCompressed)) {
    // The flag in the type word wins; the connection's own kind is used only when neither flag is
    // set.
    const int kind = (type_word & kLz4) ? kKindLz4 : (type_word & kZlib) ? kKindZlib : kind_.load();
    if (kind != kKindNone) {
      inflated.buffer = CBufferPool::Instance()->GetBuffer(kInflateStartBytes);
      if (!GetCompression(kind).Decompress(body, length, *inflated.buffer, 0, kMaxBodyBytes)) {
        return Fail("uncompression error");
      }
      // `body` now points into the pooled buffer, which goes back when this function returns, so a
      // record passed to OnRecord is valid only during that call.
      body = inflated.buffer->GetData();
      length = inflated.buffer->GetSize();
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
      // The kind is carried in the type word, which is why the body must be empty.
      delegate_.OnSetCompress(KindOfSetCompress(type_word));
      return Result::kContinue;
    case kNumberedParcel:
      if (length == 0) return Fail("Numbered packet size error");
      if (inside_parcel) return Fail("we don't allow recursive numbered parcel");
      return OnNumberedParcel(body, length, sealed_as);
    case kNumberedAck:
      if (length == 0) return Fail("Numbered ack size error");
      if (inside_parcel) return Fail("we don't allow numbered ack");
      return OnNumberedAck(body, length);
    default:
      return Fail("Unknown packet type (0x%x) received.", type_word);
  }
}

PacketCodec::Result PacketCodec::OnNumberedParcel(uint8_t* body, size_t length, uint64_t sealed_as) {
  // This minimum keeps the computation of `tail` below from wrapping and makes both header reads
  // stay inside the body.
  if (length < kHeaderBytes + kParcelNumberBytes) return Fail("wrong size");
  const uint64_t number = ReadAt<uint64_t>(body, 0);
  if (number == 0) return Fail("we don't expect number 0");
  // sealed_as is 0 on a connection that does not seal, where there is nothing to compare.
  if (sealed_as != 0 && number != sealed_as) {
    return Fail("decrypt error: packet counter %llu replayed or out of place",
                static_cast<unsigned long long>(sealed_as));
  }
  uint8_t* inner = body + kParcelNumberBytes;
  const uint32_t inner_type = ReadAt<uint32_t>(inner, 0);
  const uint32_t inner_size = ReadAt<uint32_t>(inner + 4, 0);
  const size_t tail = length - kParcelNumberBytes - kHeaderBytes;
  // A parcel carries exactly one packet: bytes left over behind it are refused just like a body
  // cut short.
  if (inner_size != tail) {
    return Fail("numbered packet %llu has wrong tail size (tail packet type %x expected tail size %d but actual %d)",
                static_cast<unsigned long long>(number), inner_type, static_cast<int>(inner_size),
                static_cast<int>(tail));
  }
  switch (received_.Check(number)) {
    case ReceivedParcels::Verdict::kRefused:
      return Fail("numbered packet %llu is too far ahead of those received", static_cast<unsigned long long>(number));
    case ReceivedParcels::Verdict::kDuplicate:
      // Acknowledged again but not handled again: the peer removes a parcel from its sent list
      // only when an acknowledgement arrives, and the earlier one may have been lost.
      delegate_.OnAcknowledge(number);
      return Result::kContinue;
    case ReceivedParcels::Verdict::kNew:
      break;
  }
  // Recorded and acknowledged only once it was opened, checked and handled:
  // a parcel refused here is not taken for one received.
  const Result result = DispatchPacket(inner_type, tail != 0 ? inner + kHeaderBytes : nullptr, tail, true);
  // Only kError skips the bookkeeping. A RESET gives kStop and is still recorded and acknowledged
  // before the reads stop.
  if (result == Result::kError) return result;
  received_.Insert(number);
  delegate_.OnAcknowledge(number);
  return result;
}

PacketCodec::Result PacketCodec::OnNumberedAck(const uint8_t* body, size_t length) {
  // 24 bytes are three numbers; 20 bytes are refused before any is read. A 0 among them stops the
  // loop, but parcels named before it have already been removed.
  if (length < 8 || length % 8 != 0) return Fail("wrong size");
  for (size_t offset = 0; offset < length; offset += 8) {
    const uint64_t number = ReadAt<uint64_t>(body + offset, 0);
    if (number == 0) return Fail("we don't expect number 0");
    sent_.Remove(number);
  }
  return Result::kContinue;
}

}  // namespace tarvo::USB
