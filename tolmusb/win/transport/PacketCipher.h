#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>

class CBuffer;

// How request bodies are encrypted under a connection's key.
//
// kRc4 is the form every peer speaks: RC4 keyed anew for each packet, so all
// packets share one keystream and nothing is authenticated. It stays only for
// a peer that offers nothing else.
//
// kAes256Gcm is used when both peers offer it in their link handshake: every
// packet's body, control packets and parcels included, becomes {u64
// counter, ciphertext, 16-byte tag} under AES-256-GCM with a key derived
// from the connection's key, the nonce made of the sending side, the stream
// and the counter, and the type word (which carries kEncrypted and kSealed)
// authenticated beside it.
namespace tarvo::USB::Packet {

enum class Cipher : int {
  kRc4 = 0,
  kAes256Gcm = 1,
};

// The member a link handshake carries to offer kAes256Gcm, and its value. A
// peer that does not know it ignores it.
inline constexpr char kCipherOfferMember[] = "pcipher";
inline constexpr char kCipherOfferValue[] = "aes-256-gcm";

// Bytes a sealed body adds: the counter in front, the tag behind.
inline constexpr size_t kSealCounterBytes = 8;
inline constexpr size_t kSealTagBytes = 16;
inline constexpr size_t kSealOverhead = kSealCounterBytes + kSealTagBytes;

// Which side sealed a body: part of the nonce, so the two directions never
// share one under the same key.
enum class Side : uint8_t {
  kSharing = 1,
  kUsing = 2,
};

// Each direction seals two streams, each with its own counter: packets and
// parcels (numbered by the parcel counter), and acknowledgements (sent from
// the receive loop, in their own order). Part of the nonce, so the two never
// share one.
enum class Stream : uint8_t {
  kPackets = 0,
  kAcks = 1,
};

// XORs `data` with the first `length` bytes of RC4's keystream under `key`.
void Rc4Apply(const std::string& key, uint8_t* data, size_t length);

// AES-256-GCM under a connection's key. The key is derived once per
// connection key, and each direction's cipher context keeps its key
// schedule from packet to packet, rather than both being made anew for
// every packet. A nonce is never used twice: each stream's counters must
// grow from seal to seal (a repeat is refused), so the caller takes a
// counter and seals under one lock. Any thread; the calls are serialised.
class GcmCipher {
 public:
  GcmCipher();
  // Wipes the stored keys.
  ~GcmCipher();
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  // Seals the bytes of `pieces`, one after the other, into `out` from
  // `offset` on (the bytes before it are left as they are), so that a
  // packet's body is read once, straight from where it lies. `out` is sized
  // to `offset` and the sealed body (kSealOverhead more than the pieces).
  // False when the cipher failed or `counter` is not above the stream's
  // last one (`out` is then unusable).
  bool Seal(const std::string& secret, Side sender, Stream stream, uint64_t counter, uint32_t type_word,
            std::initializer_list<std::span<const uint8_t>> pieces, CBuffer& out, size_t offset);
  // Opens a sealed body of `length` bytes: on success `counter` holds its
  // counter and the plaintext, `plain_length` bytes long, is at `into`, or
  // in place at `data` + kSealCounterBytes when `into` is null. False when
  // the body is short or its tag fails (what `into` holds is then no
  // plaintext to use).
  bool Open(const std::string& secret, Side sender, Stream stream, uint32_t type_word, uint8_t* data,
            size_t length, uint64_t& counter, size_t& plain_length, uint8_t* into = nullptr);

 private:
  struct State;
  // Runs the cipher over the bytes of `pieces` into `out` (which may be
  // the first piece itself), with the type word and the counter as
  // associated data; the tag is written behind the output, or checked
  // behind the last piece.
  bool Crypt(bool encrypt, const std::string& secret, Side sender, Stream stream, uint64_t counter,
             uint32_t type_word, std::initializer_list<std::span<const uint8_t>> pieces, uint8_t* out);

  std::mutex lock_;  // guards state_ and last_sealed_
  std::unique_ptr<State> state_;
  // The last counter sealed in each stream.
  uint64_t last_sealed_[2] = {0, 0};
};

}  // namespace tarvo::USB::Packet
