#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/Core/Logging.h"
#include "tolmusb/win/transport/CompressionBackoff.h"
#include "tolmusb/win/transport/PacketCipher.h"
#include "tolmusb/win/transport/PacketFormat.h"
#include "tolmusb/win/transport/ParcelLists.h"

class CBuffer;

namespace tarvo::USB {

// The packets of one device connection without any I/O: it turns request
// packets into the bytes to send (compression, encryption, parcels) and
// received packets into records, resets, compression changes and
// acknowledgements for its delegate. It keeps the connection's compression
// kind, key and cipher, the parcel counter and both parcel lists.
//
// Under AES-256-GCM with a key every packet is sealed as a whole (control
// packets, parcels with their numbers, acknowledgements) and nothing
// unsealed is taken; under RC4 only request bodies are encrypted, as every
// peer does it, and a sealed packet is refused.
//
// Settings may change from any thread; Dispatch runs on one thread at a
// time (the link's receive loop).
class PacketCodec {
 public:
  // Called synchronously from Dispatch.
  class Delegate {
   public:
    // The body of a request packet: one record for the translator.
    virtual void OnRecord(const uint8_t* record, size_t length) = 0;
    // Room for a sealed request's record of `length` bytes, opened there in
    // place of OnRecord; null when there is none (OnRecord follows). Every
    // room given is ended by EndRecordRoom: `filled` when the record in it
    // opened and passed its tag, false when it is to be dropped.
    virtual uint8_t* RecordRoom(size_t /*length*/) { return nullptr; }
    virtual void EndRecordRoom(bool /*filled*/) {}
    virtual void OnReset() = 0;
    virtual void OnSetCompress(int kind) = 0;
    // A parcel to acknowledge on the current link (MakeAcks builds the
    // bytes), once it was opened, checked and handled.
    virtual void OnAcknowledge(uint64_t number) = 0;

   protected:
    virtual ~Delegate() = default;
  };

  enum class Result {
    kContinue,  // read the next packet
    kStop,      // a RESET: the reads stop here
    kError,     // the packet was refused (logged): drop the connection
    // A sealed connection's packet that came unsealed, failed its tag or
    // repeated a counter (logged): anyone on the path can make one, so the
    // link is dropped and the connection, when it keeps its device, goes on
    // over a new one.
    kDropLink,
  };

  // `side` is the side this codec sends as; the peer is the other one.
  // `sent_byte_limit` bounds the bytes of parcels kept for resending.
  PacketCodec(const Core::Logging::Logger& logger, Delegate& delegate, size_t sent_byte_limit);

  void SetSide(Packet::Side side);
  void SetCounter(uint64_t value);
  // The next parcel number, never 0.
  uint64_t TakeNumber();
  void SetKind(int kind);
  int GetKind() const;
  // Stores the key when none is stored (or `replace`); an empty key is kept
  // out.
  void SetKey(const std::string& key, bool replace);
  bool HasKey();
  void SetEncryption(bool on);
  bool IsEncrypting();
  void SetCipher(Packet::Cipher cipher);

  // Compresses the request packet {3, n, record} in `packet` with the
  // connection's kind, unless bodies that did not shrink just before say to
  // send it plain (CompressionBackoff). On success the packet to send is
  // `compressed` when that was filled (a pooled buffer for the caller to
  // return), else `packet`. 0, or 22 when the codec failed.
  int CompressRequest(CBuffer& packet, std::shared_ptr<CBuffer>& compressed);
  // Makes `packet` (a request when `request`, else RESET or SetCompress)
  // the bytes to write outside a parcel, in place: it takes the next number
  // and seals the packet, or encrypts a request's body with RC4 when
  // encryption is on. Call it in the order of the writes. False when the
  // cipher failed.
  // `rest`, when given, is the packet's body behind what `packet` holds,
  // sealed where it lies (or first appended to `packet` when the packet is
  // not sealed), in PrepareUnwrapped and MakeOutgoingParcel alike.
  bool PrepareUnwrapped(CBuffer& packet, bool request, std::span<const uint8_t> rest = {});
  // The parcel that carries `packet` under the next number (in `number`),
  // sealed as a whole, or with a request's body encrypted by RC4; null when
  // the cipher failed. A pooled buffer.
  std::shared_ptr<CBuffer> MakeOutgoingParcel(CBuffer& packet, bool request, uint64_t& number,
                                              std::span<const uint8_t> rest = {});
  // True when a request packet goes out sealed without compression: its
  // body is then read once, where it lies.
  bool SealsWhereItLies();
  // Appends `rest` to `packet`; false when there is no memory for it.
  static bool JoinRest(CBuffer& packet, std::span<const uint8_t> rest);
  // {14, 8 k} and the k numbers, sealed; null when the cipher failed. A
  // pooled buffer. Call it in the order of the writes.
  std::shared_ptr<CBuffer> MakeAcks(const std::vector<uint64_t>& numbers);
  // {13, n + 8}, number, then the n bytes of `inner`, in a pooled buffer.
  static std::shared_ptr<CBuffer> MakeParcel(uint64_t number, const uint8_t* inner, size_t length);

  // The most body bytes a header may announce; more drops the connection.
  static constexpr size_t kMaxWireBodyBytes =
      Packet::kMaxBodyBytes + Packet::kSealOverhead + Packet::kParcelNumberBytes + Packet::kHeaderBytes;

  // Handles one packet received on the link; `body` (null when `length` is
  // 0) may be changed in place.
  Result Dispatch(uint32_t type_word, uint8_t* body, size_t length);

  SentParcels& sent() { return sent_; }
  ReceivedParcels& received() { return received_; }

 private:
  Result DispatchPacket(uint32_t type_word, uint8_t* body, size_t length, bool inside_parcel);
  Result Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // `sealed_as` is the counter the parcel was sealed with, 0 when it was not.
  Result OnNumberedParcel(uint8_t* body, size_t length, uint64_t sealed_as);
  Result OnNumberedAck(const uint8_t* body, size_t length);
  // Opens a sealed packet in place and checks its counter (except a
  // parcel's, which must be its number); false (logged) when it fails.
  // `into`, when given, takes the plaintext and becomes `body`.
  bool Open(uint32_t type_word, uint8_t*& body, size_t& length, uint64_t& counter, uint8_t* into = nullptr);
  // Opens a sealed request into the delegate's `room` and ends the room.
  Result OpenIntoRoom(uint32_t type_word, uint8_t* body, size_t length, uint8_t* room);
  // Undoes RC4 on a request body; false (logged) when it may not be done.
  bool DecryptRc4(uint32_t type_word, uint8_t* body, size_t length);
  // `out` becomes the packet of `type` whose body is `body` sealed as
  // `counter` of `stream`.
  bool SealLocked(uint32_t type, std::initializer_list<std::span<const uint8_t>> body, CBuffer& out,
                  Packet::Stream stream, uint64_t counter);
  // AES-256-GCM with a key: everything is sealed.
  bool IsSealing();
  std::string GetKey();

  const Core::Logging::Logger& logger_;
  Delegate& delegate_;
  std::atomic<int> kind_{Packet::kKindNone};
  CompressionBackoff backoff_;
  std::atomic<bool> encryption_{false};
  std::atomic<Packet::Cipher> cipher_{Packet::Cipher::kRc4};
  std::atomic<Packet::Side> side_{Packet::Side::kUsing};
  std::atomic<uint64_t> counter_{0};
  std::mutex key_lock_;
  std::string key_;
  // Held from taking a counter to sealing with it, so that counters reach
  // the cipher in order (it refuses a repeat) and the writes too.
  std::mutex seal_lock_;
  uint64_t ack_counter_ = 0;  // under seal_lock_
  // Apart, so that sealing on the driver worker never waits for opening on
  // the receive loop.
  Packet::GcmCipher sealing_;
  Packet::GcmCipher opening_;
  // The newest counters of the sealed packets that came outside a parcel
  // and of the acknowledgements; an older or equal one is a replay.
  uint64_t last_unwrapped_counter_ = 0;
  uint64_t last_ack_counter_ = 0;
  SentParcels sent_;
  ReceivedParcels received_;
};

}  // namespace tarvo::USB
