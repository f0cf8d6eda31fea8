#include "tolmusb/win/transport/PacketCodec.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/Core/Buffer.h"
#include "common/Core/BufferPool.h"
#include "testing/LogCapture.h"
#include "testing/ProcessFigures.h"
#include "tolmusb/win/transport/Compression.h"
#include "tolmusb/win/transport/testing/ZeroRecords.h"
#include "tolmusb/win/translators/PoolRecords.h"

namespace tarvo::USB {
namespace {

using Bytes = std::vector<uint8_t>;
using velmora::test::LogCapture;

// --- An encoder of our own, written from the packet format's description,
// --- to hold the codec's bytes against.

void PutU32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
void PutU64(Bytes& out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes Frame(uint32_t type_word, const Bytes& body) {
  Bytes out;
  PutU32(out, type_word);
  PutU32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void ReferenceRc4(const std::string& key, Bytes& data) {
  int s[256];
  for (int i = 0; i < 256; ++i) s[i] = i;
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) % 256;
    std::swap(s[i], s[j]);
  }
  int i = 0, j = 0;
  for (uint8_t& byte : data) {
    i = (i + 1) % 256;
    j = (j + s[i]) % 256;
    std::swap(s[i], s[j]);
    byte ^= static_cast<uint8_t>(s[(s[i] + s[j]) % 256]);
  }
}

// HKDF-SHA256 of the connection key, then AES-256-GCM with the nonce
// {side, stream, 0, 0, counter} and the type word and counter authenticated.
Bytes ReferenceSeal(const std::string& secret, uint8_t side, uint64_t counter, uint32_t type_word, const Bytes& plain,
                    uint8_t stream = 0) {
  unsigned char key[32];
  size_t key_length = sizeof key;
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(kdf);
  EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(kdf, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  const std::string info = "velmora usb packets aes-256-gcm";
  EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>(info.data()), info.size());
  EVP_PKEY_derive(kdf, key, &key_length);
  EVP_PKEY_CTX_free(kdf);
  Bytes nonce(4, 0);
  nonce[0] = side;
  nonce[1] = stream;
  PutU64(nonce, counter);
  Bytes associated;
  PutU32(associated, type_word);
  PutU64(associated, counter);
  Bytes out;
  PutU64(out, counter);
  Bytes cipher(plain.size() + 16);
  int length = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, nonce.data());
  EVP_EncryptUpdate(context, nullptr, &length, associated.data(), associated.size());
  EVP_EncryptUpdate(context, cipher.data(), &length, plain.data(), plain.size());
  EVP_EncryptFinal_ex(context, cipher.data() + plain.size(), &length);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + plain.size());
  EVP_CIPHER_CTX_free(context);
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

enum class Enc { kNone, kRc4, kGcm };

// The flags of a sealed body: encrypted, and sealed beside it.
constexpr uint32_t kSealedFlags = 0x60000000;

// A request packet as the description says a sender makes it: bodies of
// 128 bytes and more are compressed (zlib only when the stream fits in two
// thirds, LZ4 only when the block is smaller than the body), then
// encrypted, with the flags in the type word.
Bytes ReferenceRequest(const Bytes& record, int kind, Enc enc, const std::string& key, uint64_t counter,
                       uint8_t side) {
  uint32_t type_word = 3;
  Bytes body = record;
  if (kind == 1 && record.size() >= 128) {
    uLongf room = record.size() * 2 / 3;
    Bytes out(room);
    if (compress2(out.data(), &room, record.data(), record.size(), Z_DEFAULT_COMPRESSION) == Z_OK) {
      out.resize(room);
      body = out;
      type_word |= 0x80000010;
    }
  }
  if (kind == 2 && record.size() >= 128) {
    Bytes out(LZ4_compressBound(record.size()));
    const int produced = LZ4_compress_default(reinterpret_cast<const char*>(record.data()),
                                              reinterpret_cast<char*>(out.data()), record.size(), out.size());
    if (produced > 0 && static_cast<size_t>(produced) < record.size()) {
      out.resize(produced);
      body = out;
      type_word |= 0x80000020;
    }
  }
  if (enc == Enc::kRc4) {
    type_word |= 0x40000000;
    ReferenceRc4(key, body);
  }
  if (enc == Enc::kGcm) {
    type_word |= kSealedFlags;
    body = ReferenceSeal(key, side, counter, type_word, body);
  }
  return Frame(type_word, body);
}

Bytes ReferenceParcel(uint64_t number, const Bytes& inner) {
  Bytes body;
  PutU64(body, number);
  body.insert(body.end(), inner.begin(), inner.end());
  return Frame(13, body);
}

// Under AES-GCM a parcel is sealed as a whole, its number the counter, and
// its inner packet is left as it is.
Bytes ReferenceSealedParcel(const std::string& key, uint8_t side, uint64_t number, const Bytes& inner) {
  Bytes body;
  PutU64(body, number);
  body.insert(body.end(), inner.begin(), inner.end());
  return Frame(kSealedFlags | 13, ReferenceSeal(key, side, number, kSealedFlags | 13, body));
}

Bytes ReferenceAcks(const std::vector<uint64_t>& numbers) {
  Bytes body;
  for (uint64_t number : numbers) PutU64(body, number);
  return Frame(14, body);
}

Bytes Record(size_t length, bool compressible, uint32_t seed = 7) {
  Bytes record(length);
  std::mt19937 random(seed);
  for (size_t index = 0; index < length; ++index) {
    record[index] = compressible ? static_cast<uint8_t>("usb bulk data "[index % 14]) : static_cast<uint8_t>(random());
  }
  return record;
}

Bytes Bytes_(const CBuffer& buffer) { return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetSize()); }

// --- The codec's side.

class Recorder : public PacketCodec::Delegate {
 public:
  void OnRecord(const uint8_t* record, size_t length) override { records.emplace_back(record, record + length); }
  void OnReset() override { ++resets; }
  void OnSetCompress(int kind) override { kinds.push_back(kind); }
  void OnAcknowledge(uint64_t number) override { acks.push_back(number); }
  // With `rooms`, sealed requests are opened into a room of their own, as
  // the transport's translator gives one.
  uint8_t* RecordRoom(size_t length) override {
    if (!rooms) return nullptr;
    ++rooms_given;
    room.assign(length, 0);
    return room.data();
  }
  void EndRecordRoom(bool filled) override {
    if (filled) records.push_back(room);
    ++rooms_ended;
  }

  bool rooms = false;
  Bytes room;
  int rooms_given = 0;
  int rooms_ended = 0;
  std::vector<Bytes> records;
  std::vector<uint64_t> acks;
  std::vector<int> kinds;
  int resets = 0;
};

struct Endpoint {
  explicit Endpoint(Packet::Side side) { codec.SetSide(side); }
  Recorder recorder;
  Core::Logging::Logger logger{(LogCapture::Get(), "conn_id:1"), 0};
  PacketCodec codec{logger, recorder, 1 << 20};

  // The bytes the codec sends for `record` as number `number`, in a parcel
  // when asked. With `rest_apart` (no compression), the record's bytes past
  // its header lie apart from the packet's buffer, as the driver's block
  // keeps them.
  Bytes Encode(const Bytes& record, uint64_t number, bool parcel, bool rest_apart = false) {
    codec.SetCounter(number - 1);
    const Bytes frame = Frame(3, record);
    const size_t head = rest_apart ? std::min<size_t>(frame.size(), 8 + kRecordHeaderBytes) : frame.size();
    CBuffer packet(frame.data(), head);
    const std::span<const uint8_t> rest(frame.data() + head, frame.size() - head);
    std::shared_ptr<CBuffer> compressed;
    if (!rest_apart) {
      EXPECT_EQ(0, codec.CompressRequest(packet, compressed));
    }
    CBuffer& out = compressed ? *compressed : packet;
    Bytes bytes;
    if (parcel) {
      uint64_t taken = 0;
      auto wrapped = codec.MakeOutgoingParcel(out, true, taken, rest);
      EXPECT_EQ(number, taken);
      if (wrapped) bytes = Bytes_(*wrapped);
      if (wrapped) CBufferPool::Instance()->ReturnBuffer(wrapped);
    } else {
      EXPECT_TRUE(codec.PrepareUnwrapped(out, true, rest));
      bytes = Bytes_(out);
    }
    if (compressed) CBufferPool::Instance()->ReturnBuffer(compressed);
    return bytes;
  }

  PacketCodec::Result Receive(Bytes packet) {
    uint32_t type_word = Packet::ReadU32(packet.data());
    const size_t length = packet.size() - 8;
    return codec.Dispatch(type_word, length ? packet.data() + 8 : nullptr, length);
  }
};

TEST(PacketCodecTest, RequestPacketsMatchTheIndependentEncoderAndComeBackWhole) {
  struct Case {
    const char* name;
    size_t length;
    bool compressible;
    int kind;
    Enc enc;
    bool parcel;
  } kCases[] = {
      {"plain, no compression", 300, true, 0, Enc::kNone, false},
      {"127 bytes stay plain under zlib", 127, true, 1, Enc::kNone, false},
      {"127 bytes stay plain under lz4", 127, true, 2, Enc::kNone, false},
      {"zlib, compressible", 300, true, 1, Enc::kNone, false},
      // Random bytes do not fit in two thirds: sent unchanged, no flags.
      {"zlib, incompressible", 300, false, 1, Enc::kNone, false},
      {"lz4, compressible", 4096, true, 2, Enc::kNone, false},
      // A block that does not shrink the body stays home: sent unchanged,
      // no flags, as under zlib.
      {"lz4, incompressible", 128, false, 2, Enc::kNone, false},
      {"lz4, an incompressible record of 64 KiB", 65536, false, 2, Enc::kNone, false},
      {"rc4 over lz4 that does not shrink, in a parcel", 4096, false, 2, Enc::kRc4, true},
      {"rc4, plain", 96, false, 0, Enc::kRc4, false},
      {"rc4 over zlib", 1000, true, 1, Enc::kRc4, false},
      {"rc4 over lz4, in a parcel", 1000, true, 2, Enc::kRc4, true},
      {"aes-gcm, plain", 96, false, 0, Enc::kGcm, false},
      {"aes-gcm over lz4", 5000, true, 2, Enc::kGcm, false},
      {"aes-gcm over zlib, in a parcel", 5000, true, 1, Enc::kGcm, true},
      // A transfer's megabyte is sealed from where it lies, not in a copy.
      {"aes-gcm, a megabyte", 1 << 20, false, 0, Enc::kGcm, false},
      {"aes-gcm, a megabyte and three bytes in a parcel", (1 << 20) + 3, false, 0, Enc::kGcm, true},
      {"plain, in a parcel", 200, false, 0, Enc::kNone, true},
  };
  const std::string key = "connection key \x01\x02";
  for (const Case& test : kCases) {
    // The other way: the sender's record lies apart from its packet's
    // header (without compression), and the receiver opens it into a room.
    for (bool rooms : {false, true}) {
      SCOPED_TRACE(test.name);
      SCOPED_TRACE(rooms ? "from where it lies into a room" : "whole, opened in place");
      Endpoint sender(Packet::Side::kUsing), receiver(Packet::Side::kSharing);
      receiver.recorder.rooms = rooms;
      for (Endpoint* end : {&sender, &receiver}) {
        end->codec.SetKind(test.kind);
        if (test.enc != Enc::kNone) {
          end->codec.SetKey(key, false);
          end->codec.SetEncryption(true);
          end->codec.SetCipher(test.enc == Enc::kGcm ? Packet::Cipher::kAes256Gcm : Packet::Cipher::kRc4);
        }
      }
      const Bytes record = Record(test.length, test.compressible);
      const uint64_t number = 20001;
      Bytes expected;
      if (test.parcel && test.enc == Enc::kGcm) {
        expected = ReferenceSealedParcel(key, 2, number, ReferenceRequest(record, test.kind, Enc::kNone, key, 0, 2));
      } else {
        expected = ReferenceRequest(record, test.kind, test.enc, key, number, 2);
        if (test.parcel) expected = ReferenceParcel(number, expected);
      }
      const Bytes sent = sender.Encode(record, number, test.parcel, rooms && test.kind == 0);
      EXPECT_EQ(expected, sent);

      EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(sent));
      ASSERT_EQ(1u, receiver.recorder.records.size());
      EXPECT_EQ(record, receiver.recorder.records[0]);
      if (test.parcel) {
        EXPECT_EQ(std::vector<uint64_t>{number}, receiver.recorder.acks);
      }
      // Only a sealed plain request outside a parcel is opened into a room.
      const int roomed = rooms && test.enc == Enc::kGcm && test.kind == 0 && !test.parcel ? 1 : 0;
      EXPECT_EQ(roomed, receiver.recorder.rooms_given);
      EXPECT_EQ(roomed, receiver.recorder.rooms_ended);
    }
  }
}

// After a body that does not shrink, the codec sends the next ones plain
// without a try, twice as many bytes each time that happens in a row and
// never more than a few megabytes, and tries at once again when a body
// shrank or the kind changed. Bodies: "R"/"T" 64 KiB of random bytes or
// text, "r"/"t" a megabyte of them, "s" 100 random bytes; "k" sets the kind
// again. Sent: "c" compressed, "p" plain.
TEST(PacketCodecTest, BodiesThatDoNotShrinkAreFollowedByPlainOnesForAWhile) {
  struct Case {
    const char* name;
    int kind;
    std::string bodies;
    std::string sent;
  } kCases[] = {
      {"lz4: the body after one that did not shrink goes plain", 2, "RTTT", "ppcc"},
      {"zlib: the same", 1, "RTTT", "ppcc"},
      {"a second body that does not shrink doubles the skip", 2, "RRRTTTT", "pppppcc"},
      {"text that compresses is never skipped", 2, "TTTT", "cccc"},
      {"the skip is at most eight megabytes", 2, std::string(29, 'r') + std::string(9, 't'),
       std::string(37, 'p') + "c"},
      {"a new kind tries at once", 2, "RkT", "pc"},
      {"a body too short to compress starts no skip", 2, "sT", "pc"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    Endpoint sender(Packet::Side::kUsing), receiver(Packet::Side::kSharing);
    sender.codec.SetKind(test.kind);
    receiver.codec.SetKind(test.kind);
    std::string sent;
    uint64_t number = 1;
    for (const char body : test.bodies) {
      if (body == 'k') {
        sender.codec.SetKind(test.kind);
        continue;
      }
      const size_t length = body == 's' ? 100 : std::isupper(body) ? 65536 : size_t{1} << 20;
      const Bytes record = Record(length, std::tolower(body) == 't', static_cast<uint32_t>(number));
      const Bytes packet = sender.Encode(record, number++, false);
      sent += Packet::ReadU32(packet.data()) & Packet::kCompressed ? 'c' : 'p';
      ASSERT_EQ(PacketCodec::Result::kContinue, receiver.Receive(packet));
      ASSERT_EQ(record, receiver.recorder.records.back());
    }
    EXPECT_EQ(test.sent, sent);
  }
}

TEST(PacketCodecTest, ControlPacketsAreTheFixedWords) {
  auto bytes = [](uint32_t type_word) { return Frame(type_word, {}); };
  EXPECT_EQ(7u, Packet::SetCompressWord(0));
  EXPECT_EQ(2147483671u, Packet::SetCompressWord(1));
  EXPECT_EQ(2147483687u, Packet::SetCompressWord(2));
  EXPECT_EQ(7u, Packet::SetCompressWord(5));

  Endpoint receiver(Packet::Side::kSharing);
  for (uint32_t word : {7u, 0x80000017u, 0x80000027u, 0x80000007u}) {
    EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(bytes(word)));
  }
  // Bit 31 without kind bits names "no".
  EXPECT_EQ((std::vector<int>{0, 1, 2, 0}), receiver.recorder.kinds);
  EXPECT_EQ(PacketCodec::Result::kStop, receiver.Receive(bytes(6)));
  EXPECT_EQ(1, receiver.recorder.resets);
  // Type 2 is taken like a request.
  EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(Frame(2, Record(30, false))));
  EXPECT_EQ(std::vector<Bytes>{Record(30, false)}, receiver.recorder.records);

  for (const std::vector<uint64_t>& numbers : {std::vector<uint64_t>{10005}, {10005, 10007, 10006}}) {
    auto acks = receiver.codec.MakeAcks(numbers);
    EXPECT_EQ(ReferenceAcks(numbers), Bytes_(*acks));
    CBufferPool::Instance()->ReturnBuffer(acks);
  }
}

TEST(PacketCodecTest, CompressedWithoutKindBitsUsesTheReceiversKind) {
  const Bytes record = Record(600, true);
  Endpoint sender(Packet::Side::kUsing);
  sender.codec.SetKind(2);
  Bytes sent = sender.Encode(record, 1, false);
  // The same LZ4 body, its kind bits taken away.
  Packet::WriteU32(sent.data(), 0x80000003);
  Endpoint lz4_receiver(Packet::Side::kSharing);
  lz4_receiver.codec.SetKind(2);
  EXPECT_EQ(PacketCodec::Result::kContinue, lz4_receiver.Receive(sent));
  ASSERT_EQ(1u, lz4_receiver.recorder.records.size());
  EXPECT_EQ(record, lz4_receiver.recorder.records[0]);
  // Kind "no": the body is handed on as it came.
  Endpoint plain_receiver(Packet::Side::kSharing);
  EXPECT_EQ(PacketCodec::Result::kContinue, plain_receiver.Receive(sent));
  ASSERT_EQ(1u, plain_receiver.recorder.records.size());
  EXPECT_EQ(Bytes(sent.begin() + 8, sent.end()), plain_receiver.recorder.records[0]);
}

TEST(PacketCodecTest, Rc4RestartsItsKeystreamForEachPacketWhileAesGcmNeverRepeats) {
  const Bytes record = Record(100, false);
  for (Packet::Cipher cipher : {Packet::Cipher::kRc4, Packet::Cipher::kAes256Gcm}) {
    Endpoint sender(Packet::Side::kSharing);
    sender.codec.SetKey("k", false);
    sender.codec.SetEncryption(true);
    sender.codec.SetCipher(cipher);
    const Bytes first = sender.Encode(record, 1, false);
    const Bytes second = sender.Encode(record, 2, false);
    EXPECT_EQ(cipher == Packet::Cipher::kRc4, first == second);
  }
}

// The cipher keeps its derived key and contexts from packet to packet: each
// packet must still be sealed and opened under the key of its moment, also
// after a forged packet was refused and after the key was replaced.
TEST(PacketCodecTest, AesGcmFollowsTheConnectionKeyFromPacketToPacket) {
  Endpoint sender(Packet::Side::kUsing), receiver(Packet::Side::kSharing);
  for (Endpoint* end : {&sender, &receiver}) {
    end->codec.SetEncryption(true);
    end->codec.SetCipher(Packet::Cipher::kAes256Gcm);
  }
  uint64_t number = 20000;
  for (const std::string key : {"first key", "second, longer connection key"}) {
    SCOPED_TRACE(key);
    sender.codec.SetKey(key, true);
    receiver.codec.SetKey(key, true);
    for (uint32_t packet = 0; packet < 3; ++packet) {
      const Bytes record = Record(40 + packet, false, packet);
      ++number;
      const Bytes sent = sender.Encode(record, number, false);
      EXPECT_EQ(ReferenceRequest(record, 0, Enc::kGcm, key, number, 2), sent);
      if (packet == 1) {
        Bytes forged = sent;
        forged.back() ^= 1;
        EXPECT_EQ(PacketCodec::Result::kDropLink, receiver.Receive(forged));
      }
      EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(sent));
      ASSERT_FALSE(receiver.recorder.records.empty());
      EXPECT_EQ(record, receiver.recorder.records.back());
    }
  }
  EXPECT_EQ(6u, receiver.recorder.records.size());
}

// Sends `packet` to a fresh receiver set up by `setup` and expects the
// connection (or, for a packet anyone on the path could make, the link)
// dropped with `message` logged.
void ExpectRefused(const Bytes& packet, const std::string& message,
                   const std::function<void(Endpoint&)>& setup = [](Endpoint&) {},
                   PacketCodec::Result result = PacketCodec::Result::kError) {
  Endpoint receiver(Packet::Side::kSharing);
  setup(receiver);
  LogCapture::Get().Clear();
  EXPECT_EQ(result, receiver.Receive(packet));
  EXPECT_TRUE(LogCapture::Get().Contains("conn_id:1", message)) << message;
  EXPECT_TRUE(receiver.recorder.records.empty());
}

TEST(PacketCodecTest, HostilePacketsDropTheConnection) {
  Bytes eight(8, 1), twelve(12, 1), zero_number(16, 0);
  // Numbers the receiver has not had yet (the using side's start at 20000).
  Bytes parcel_in_parcel = ReferenceParcel(20005, ReferenceParcel(20006, Frame(3, Record(10, false))));
  Bytes ack_in_parcel = ReferenceParcel(20005, Frame(14, eight));
  Bytes wrong_tail = ReferenceParcel(5, Frame(3, Record(10, false)));
  Packet::WriteU32(wrong_tail.data() + 8 + 8 + 4, 11);
  Bytes ack_with_zero;
  PutU64(ack_with_zero, 3);
  PutU64(ack_with_zero, 0);
  const auto encrypting = [](Packet::Cipher cipher) {
    return [cipher](Endpoint& end) {
      end.codec.SetKey("key", false);
      end.codec.SetEncryption(true);
      end.codec.SetCipher(cipher);
    };
  };
  Bytes sealed = ReferenceRequest(Record(40, false), 0, Enc::kGcm, "key", 20001, 2);
  Bytes forged = sealed;
  forged[20] ^= 1;
  Bytes wrong_side = ReferenceRequest(Record(40, false), 0, Enc::kGcm, "key", 20001, 1);
  // A sealed parcel whose number is not the counter it was sealed with.
  Bytes renumbered;
  PutU64(renumbered, 20003);
  const Bytes inner = Frame(3, Record(40, false));
  renumbered.insert(renumbered.end(), inner.begin(), inner.end());
  renumbered = Frame(kSealedFlags | 13, ReferenceSeal("key", 2, 20002, kSealedFlags | 13, renumbered));

  constexpr PacketCodec::Result kDropLink = PacketCodec::Result::kDropLink;
  struct Case {
    const char* name;
    Bytes packet;
    std::string message;
    std::function<void(Endpoint&)> setup;
    PacketCodec::Result result = PacketCodec::Result::kError;
  } kCases[] = {
      {"reset with a body", Frame(6, eight), "Reset packet size error", {}},
      {"setcompress with a body", Frame(7, eight), "SetCompress packet size error", {}},
      {"request without a body", Frame(3, {}), "Irp packet size error", {}},
      {"parcel without a body", Frame(13, {}), "Numbered packet size error", {}},
      {"ack without a body", Frame(14, {}), "Numbered ack size error", {}},
      {"ack of 12 bytes", Frame(14, twelve), "wrong size", {}},
      {"ack naming 0", Frame(14, ack_with_zero), "we don't expect number 0", {}},
      {"parcel numbered 0", Frame(13, zero_number), "we don't expect number 0", {}},
      {"short parcel", Frame(13, eight), "wrong size", {}},
      {"parcel in a parcel", parcel_in_parcel, "we don't allow recursive numbered parcel", {}},
      {"ack in a parcel", ack_in_parcel, "we don't allow numbered ack", {}},
      {"inner size off by one", wrong_tail, "has wrong tail size", {}},
      {"type 5", Frame(5, {}), "Unknown packet type (0x5) received.", {}},
      {"type 0 with flags", Frame(0x80000000, eight), "Unknown packet type (0x80000000) received.", {}},
      {"encrypted, no key", Frame(0x40000003, eight), "decrypt error: there is no key", {}},
      {"damaged zlib", Frame(0x80000013, eight), "uncompression error", {}},
      {"damaged lz4", Frame(0x80000023, Bytes(8, 0xFF)), "uncompression error", {}},
      // A key makes plain requests unacceptable.
      {"plain request, rc4 connection", Frame(3, eight), "an unencrypted packet", encrypting(Packet::Cipher::kRc4)},
      {"plain request, aes connection", Frame(3, eight), "an unencrypted packet",
       encrypting(Packet::Cipher::kAes256Gcm), kDropLink},
      {"aes tag fails", forged, "failed its authentication", encrypting(Packet::Cipher::kAes256Gcm), kDropLink},
      // A packet reflected back at its sender has the wrong side in its nonce.
      {"aes from the wrong side", wrong_side, "failed its authentication", encrypting(Packet::Cipher::kAes256Gcm),
       kDropLink},
      {"aes body shorter than its seal", Frame(kSealedFlags | 3, eight), "failed its authentication",
       encrypting(Packet::Cipher::kAes256Gcm), kDropLink},
      {"rc4 request, aes connection", ReferenceRequest(Record(40, false), 0, Enc::kRc4, "key", 0, 2),
       "an unencrypted packet", encrypting(Packet::Cipher::kAes256Gcm), kDropLink},
      {"aes counter not the parcel's", renumbered, "replayed or out of place", encrypting(Packet::Cipher::kAes256Gcm)},
      // Under AES-GCM nothing but a sealed packet is taken: not a plain
      // parcel, not one sealed inside a sealed parcel, no plain control
      // packet or acknowledgement.
      {"aes, plain parcel", ReferenceParcel(20002, sealed), "an unencrypted packet",
       encrypting(Packet::Cipher::kAes256Gcm), kDropLink},
      {"aes, sealed inside sealed", ReferenceSealedParcel("key", 2, 20002, sealed), "a sealed packet inside",
       encrypting(Packet::Cipher::kAes256Gcm)},
      {"aes, plain reset", Frame(6, {}), "an unencrypted packet", encrypting(Packet::Cipher::kAes256Gcm),
       kDropLink},
      {"aes, plain setcompress", Frame(0x80000017, {}), "an unencrypted packet",
       encrypting(Packet::Cipher::kAes256Gcm), kDropLink},
      {"aes, plain ack", ReferenceAcks({20001}), "an unencrypted packet", encrypting(Packet::Cipher::kAes256Gcm),
       kDropLink},
      {"aes, flags without a body", Frame(kSealedFlags | 6, {}), "an unencrypted packet",
       encrypting(Packet::Cipher::kAes256Gcm), kDropLink},
      // Under RC4 only requests are ever encrypted: a packet sealed for an
      // AES-GCM peer is not taken apart as if it were one, whatever its type
      // (a request's body would reach the driver as garbage).
      {"rc4, sealed parcel", ReferenceSealedParcel("key", 2, 20002, inner),
       "a sealed packet on a connection that agreed no cipher", encrypting(Packet::Cipher::kRc4)},
      {"rc4, sealed request", sealed, "a sealed packet on a connection that agreed no cipher",
       encrypting(Packet::Cipher::kRc4)},
      {"rc4, encrypted parcel", Frame(0x4000000D, Bytes(24, 1)), "is never encrypted",
       encrypting(Packet::Cipher::kRc4)},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    ExpectRefused(test.packet, test.message, test.setup ? test.setup : [](Endpoint&) {}, test.result);
  }
}

TEST(PacketCodecTest, AesGcmRefusesAReplayedPacket) {
  Endpoint receiver(Packet::Side::kSharing);
  receiver.codec.SetKey("key", false);
  receiver.codec.SetEncryption(true);
  receiver.codec.SetCipher(Packet::Cipher::kAes256Gcm);
  const Bytes first = ReferenceRequest(Record(40, false), 0, Enc::kGcm, "key", 20001, 2);
  const Bytes second = ReferenceRequest(Record(40, true), 0, Enc::kGcm, "key", 20002, 2);
  EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(first));
  EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(second));
  EXPECT_EQ(PacketCodec::Result::kDropLink, receiver.Receive(first));
  EXPECT_EQ(2u, receiver.recorder.records.size());
}

TEST(PacketCodecTest, ASealedRequestOpenedIntoARoomIsHandedOnOnlyWhenItOpens) {
  const Bytes record = Record(5000, false);
  const Bytes sealed = ReferenceRequest(record, 0, Enc::kGcm, "key", 20001, 2);
  struct Case {
    const char* what;
    long changed_at;  // the byte of the packet flipped, from the end when below 0; 0: none
    bool twice;         // the packet comes again after it was taken
  } cases[] = {
      {"whole", 0, false},
      {"a ciphertext byte changed", 8 + 8 + 100, false},
      {"the tag changed", -1, false},
      {"replayed", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint receiver(Packet::Side::kSharing);
    receiver.recorder.rooms = true;
    receiver.codec.SetKey("key", false);
    receiver.codec.SetEncryption(true);
    receiver.codec.SetCipher(Packet::Cipher::kAes256Gcm);
    Bytes packet = sealed;
    if (c.changed_at) packet[c.changed_at < 0 ? packet.size() + c.changed_at : c.changed_at] ^= 1;
    const bool opens = c.changed_at == 0;
    EXPECT_EQ(opens ? PacketCodec::Result::kContinue : PacketCodec::Result::kDropLink, receiver.Receive(packet));
    if (c.twice) {
      EXPECT_EQ(PacketCodec::Result::kDropLink, receiver.Receive(packet));
    }
    const int rooms = c.twice ? 2 : 1;
    EXPECT_EQ(rooms, receiver.recorder.rooms_given);
    EXPECT_EQ(rooms, receiver.recorder.rooms_ended);
    EXPECT_EQ(opens ? std::vector<Bytes>{record} : std::vector<Bytes>{}, receiver.recorder.records);
  }
}

TEST(PacketCodecTest, InflatedBodiesAreBounded) {
  // Both codecs shrink a run of zeros past the packet bound to a small body.
  const Bytes zeros(Packet::kMaxBodyBytes + 1, 0);
  Bytes deflated(compressBound(zeros.size()));
  uLongf deflated_length = deflated.size();
  ASSERT_EQ(Z_OK, compress2(deflated.data(), &deflated_length, zeros.data(), zeros.size(), 1));
  deflated.resize(deflated_length);
  Bytes squeezed(LZ4_compressBound(zeros.size()));
  squeezed.resize(LZ4_compress_default(reinterpret_cast<const char*>(zeros.data()),
                                       reinterpret_cast<char*>(squeezed.data()), zeros.size(), squeezed.size()));
  ExpectRefused(Frame(0x80000013, deflated), "uncompression error");
  ExpectRefused(Frame(0x80000023, squeezed), "uncompression error");

  // Just under a bound of the caller's choosing inflates; one byte over it
  // does not.
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    const ICompression& codec = GetCompression(kind);
    const Bytes record = Record(100000, true);
    CBuffer packed;
    ASSERT_EQ(ICompression::kCompressed, codec.Compress(record.data(), record.size(), packed, 0));
    CBuffer inflated(16);
    EXPECT_TRUE(codec.Decompress(packed.GetData(), packed.GetSize(), inflated, 0, record.size()));
    EXPECT_EQ(record, Bytes_(inflated));
    CBuffer short_room(16);
    EXPECT_FALSE(codec.Decompress(packed.GetData(), packed.GetSize(), short_room, 0, record.size() - 1));
  }
}

TEST(PacketCodecTest, ParcelsAreDeliveredOnceAndAcknowledgedEveryTime) {
  Endpoint sender(Packet::Side::kUsing), receiver(Packet::Side::kSharing);
  const Bytes parcel = sender.Encode(Record(20, false), 20001, true);
  EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(parcel));
  EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(parcel));
  EXPECT_EQ(1u, receiver.recorder.records.size());
  EXPECT_EQ(2u, receiver.recorder.acks.size());

  // An inner RESET still stops the reads.
  EXPECT_EQ(PacketCodec::Result::kStop, receiver.Receive(ReferenceParcel(20002, Frame(6, {}))));
  EXPECT_EQ("{[20001,20002]}", receiver.codec.received().ToString());
}

TEST(PacketCodecTest, ReceivedRangesJoin) {
  struct Case {
    std::vector<uint64_t> numbers;
    const char* text;
  } kCases[] = {
      {{}, "<empty>"},
      {{10001, 10003, 10002}, "{[10001,10003]}"},
      {{5, 9, 7}, "{[5,5], [7,7], [9,9]}"},
      {{9, 5, 8, 6, 7}, "{[5,9]}"},
      {{3, 1}, "{[1,1], [3,3]}"},
      {{3, 2}, "{[2,3]}"},
  };
  for (const Case& test : kCases) {
    ReceivedParcels received;
    for (uint64_t number : test.numbers) EXPECT_TRUE(received.Insert(number));
    for (uint64_t number : test.numbers) EXPECT_FALSE(received.Insert(number));
    EXPECT_EQ(test.text, received.ToString());
  }
}

TEST(PacketCodecTest, AcknowledgementsFreeSentParcels) {
  Endpoint sender(Packet::Side::kSharing);
  SentParcels& sent = sender.codec.sent();
  EXPECT_EQ("<empty>", sent.ToString());
  for (uint64_t number : {10002, 10001, 10003}) {
    sent.Add(number, CBufferPool::Instance()->GetBuffer(24), [] { return true; });
  }
  EXPECT_EQ("[3]: 10001, 10002, 10003", sent.ToString());
  Bytes acks;
  PutU64(acks, 10001);
  PutU64(acks, 10003);
  PutU64(acks, 777);  // not held: no error
  EXPECT_EQ(PacketCodec::Result::kContinue, sender.Receive(Frame(14, acks)));
  EXPECT_EQ("[1]: 10002", sent.ToString());
}

TEST(PacketCodecTest, SentParcelsWaitForRoomOrGiveUp) {
  SentParcels sent(100);
  // An empty list takes a parcel larger than its bound.
  ASSERT_TRUE(sent.Add(1, CBufferPool::Instance()->GetBuffer(150), [] { return true; }));
  std::atomic<bool> waiting{true};
  auto blocked = std::async(std::launch::async, [&] {
    return sent.Add(2, CBufferPool::Instance()->GetBuffer(60), [&] { return waiting.load(); });
  });
  EXPECT_EQ(std::future_status::timeout, blocked.wait_for(std::chrono::milliseconds(50)));
  sent.Remove(1);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(60u, sent.GetBytes());

  auto given_up = std::async(std::launch::async, [&] {
    return sent.Add(3, CBufferPool::Instance()->GetBuffer(60), [&] { return waiting.load(); });
  });
  EXPECT_EQ(std::future_status::timeout, given_up.wait_for(std::chrono::milliseconds(50)));
  waiting = false;
  sent.WakeWaiters();
  EXPECT_FALSE(given_up.get());
  EXPECT_EQ("[1]: 2", sent.ToString());
}

// A parcel of the using side carrying a small request.
Bytes SmallParcel(uint64_t number) { return ReferenceParcel(number, Frame(3, Bytes(4, 0x5A))); }

using Clock = std::chrono::steady_clock;

// Receives one parcel per number; the time it took.
Clock::duration ReceiveParcels(Endpoint& receiver, const std::vector<uint64_t>& numbers) {
  const auto start = Clock::now();
  for (uint64_t number : numbers) {
    if (receiver.Receive(SmallParcel(number)) != PacketCodec::Result::kContinue) {
      ADD_FAILURE() << "parcel " << number << " refused";
      break;
    }
  }
  return Clock::now() - start;
}

// Gaps cost a logarithm each, and a peer cannot open them without end: a
// number too far ahead, or one gap too many, drops the connection.
TEST(PacketCodecTest, ReceivedNumbersWithGapsCostLittleAndAreBounded) {
  constexpr uint64_t kStart = Packet::kUsingCounterStart;
  constexpr size_t kGaps = ReceivedParcels::kMaxGaps;
  std::vector<uint64_t> contiguous, gapped;
  for (uint64_t index = 1; index <= 2 * kGaps; ++index) contiguous.push_back(kStart + index);
  // Every other number, then the ones between, the last first: each fill
  // lands among the most gaps there are.
  for (uint64_t index = 0; index < kGaps; ++index) gapped.push_back(kStart + 2 + 2 * index);
  for (uint64_t index = kGaps; index > 0; --index) gapped.push_back(kStart + 1 + 2 * (index - 1));
  Endpoint in_order(Packet::Side::kSharing), with_gaps(Packet::Side::kSharing);
  const auto contiguous_time = ReceiveParcels(in_order, contiguous);
  const auto gapped_time = ReceiveParcels(with_gaps, gapped);
  EXPECT_EQ(in_order.codec.received().ToString(), with_gaps.codec.received().ToString());
  EXPECT_EQ(2 * kGaps, with_gaps.recorder.records.size());
  EXPECT_LT(gapped_time, 20 * contiguous_time + std::chrono::milliseconds(500));

  struct Case {
    const char* name;
    std::vector<uint64_t> accepted;
    uint64_t refused;
  } kCases[] = {
      {"far ahead of the first", {}, kStart + ReceivedParcels::kMaxAhead + 1},
      {"far ahead of the last in order", {kStart + 1, kStart + 2}, kStart + 2 + ReceivedParcels::kMaxAhead + 1},
      {"one gap too many", std::vector<uint64_t>(gapped.begin(), gapped.begin() + kGaps), kStart + 2 * kGaps + 4},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    Endpoint receiver(Packet::Side::kSharing);
    ReceiveParcels(receiver, test.accepted);
    LogCapture::Get().Clear();
    EXPECT_EQ(PacketCodec::Result::kError, receiver.Receive(SmallParcel(test.refused)));
    EXPECT_TRUE(LogCapture::Get().Contains("conn_id:1", "too far ahead"));
    EXPECT_EQ(test.accepted.size(), receiver.recorder.records.size());
    EXPECT_EQ(test.accepted, receiver.recorder.acks) << "the refused number is not acknowledged";
  }

  // Just inside the bounds: the farthest number, and a fill of a gap when
  // the gaps are at their most.
  Endpoint receiver(Packet::Side::kSharing);
  EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(SmallParcel(kStart + ReceivedParcels::kMaxAhead)));
  ReceiveParcels(with_gaps, {kStart + 2 * kGaps + 1});
  // Numbers at or below the peer's start were never sent: taken for repeats.
  ASSERT_EQ(PacketCodec::Result::kContinue, receiver.Receive(SmallParcel(kStart)));
  EXPECT_EQ(1u, receiver.recorder.records.size());
  EXPECT_EQ(2u, receiver.recorder.acks.size());
}

// A parcel counts as received, and is acknowledged, only once its inner
// packet was opened, checked and handled: one refused on the way must not
// make the sender drop it, nor make its good copy a repeat.
TEST(PacketCodecTest, AParcelRefusedInsideIsNeitherRecordedNorAcknowledged) {
  const Bytes record = Record(300, true);
  Bytes deflated(compressBound(record.size()));
  uLongf length = deflated.size();
  ASSERT_EQ(Z_OK, compress2(deflated.data(), &length, record.data(), record.size(), 9));
  deflated.resize(length);
  Bytes damaged = deflated;
  damaged[damaged.size() / 2] ^= 0xFF;
  const Bytes good = ReferenceParcel(20001, Frame(0x80000013, deflated));
  struct Case {
    const char* name;
    Bytes bad;
  } kCases[] = {
      {"damaged body", ReferenceParcel(20001, Frame(0x80000013, damaged))},
      {"encrypted without a key", ReferenceParcel(20001, Frame(0x40000003, record))},
      {"a request without a body", ReferenceParcel(20001, Frame(3, {}))},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    Endpoint receiver(Packet::Side::kSharing);
    EXPECT_EQ(PacketCodec::Result::kError, receiver.Receive(test.bad));
    EXPECT_TRUE(receiver.recorder.acks.empty());
    EXPECT_EQ("<empty>", receiver.codec.received().ToString());
    EXPECT_EQ(PacketCodec::Result::kContinue, receiver.Receive(good));
    EXPECT_EQ(std::vector<Bytes>{record}, receiver.recorder.records);
    EXPECT_EQ(std::vector<uint64_t>{20001}, receiver.recorder.acks);
  }
}

// A zlib body inflates to at most the size its record announces: a bomb
// costs about what the record it claims to be costs, and ends the
// connection.
TEST(PacketCodecTest, ZlibBombsInflateNoFurtherThanTheirRecordsAnnounce) {
  constexpr int kBombs = 4;
  constexpr uint32_t kAnnounced = 1 << 20;
  const Bytes bomb = Testing::DeflatedZeroRecord(kAnnounced, 60u << 20);  // about 60 KiB
  const Bytes honest = Testing::DeflatedZeroRecord(kAnnounced, kAnnounced);
  Endpoint receiver(Packet::Side::kSharing);
  const auto honest_start = Clock::now();
  for (int round = 0; round < kBombs; ++round) {
    ASSERT_EQ(PacketCodec::Result::kContinue, receiver.Receive(Frame(0x80000013, honest)));
  }
  const auto honest_time = Clock::now() - honest_start;
  ASSERT_EQ(static_cast<size_t>(kBombs), receiver.recorder.records.size());
  EXPECT_EQ(kRecordHeaderBytes + kAnnounced, receiver.recorder.records[0].size());

  const int64_t before = velmora::test::LiveHeapBytes();
  const auto bomb_start = Clock::now();
  for (int round = 0; round < kBombs; ++round) {
    Endpoint target(Packet::Side::kSharing);
    LogCapture::Get().Clear();
    EXPECT_EQ(PacketCodec::Result::kError, target.Receive(Frame(0x80000013, bomb)));
    EXPECT_TRUE(LogCapture::Get().Contains("conn_id:1", "uncompression error"));
    EXPECT_TRUE(target.recorder.records.empty());
  }
  const auto bomb_time = Clock::now() - bomb_start;
  EXPECT_LT(velmora::test::LiveHeapBytes() - before, 16 << 20) << "bytes grown";
  EXPECT_LT(bomb_time, 4 * honest_time + std::chrono::milliseconds(500));
}

// Under AES-GCM nothing leaves unsealed, each stream's counter never
// repeats, and what a forged, plain or replayed packet would do is not done:
// no kept parcel is dropped, nothing reaches the driver, no RESET is taken.
TEST(PacketCodecTest, UnderAesGcmEveryPacketIsSealedAndNothingElseIsTaken) {
  const std::string key = "connection key";
  Endpoint sharing(Packet::Side::kSharing), using_end(Packet::Side::kUsing);
  for (Endpoint* end : {&sharing, &using_end}) {
    end->codec.SetKey(key, false);
    end->codec.SetEncryption(true);
    end->codec.SetCipher(Packet::Cipher::kAes256Gcm);
  }
  // A counter set back is refused rather than sealed with twice.
  for (bool first : {true, false}) {
    using_end.codec.SetCounter(20000);
    CBuffer packet(Frame(0x80000017, {}).data(), 8);
    EXPECT_EQ(first, using_end.codec.PrepareUnwrapped(packet, false));
  }
  // Control packets and acknowledgements leave sealed.
  Endpoint fresh(Packet::Side::kUsing);
  fresh.codec.SetKey(key, false);
  fresh.codec.SetCipher(Packet::Cipher::kAes256Gcm);
  fresh.codec.SetCounter(20000);
  CBuffer reset(Frame(6, {}).data(), 8);
  ASSERT_TRUE(fresh.codec.PrepareUnwrapped(reset, false));
  EXPECT_EQ(Frame(kSealedFlags | 6, ReferenceSeal(key, 2, 20001, kSealedFlags | 6, {})), Bytes_(reset));
  auto acks = fresh.codec.MakeAcks({10001, 10002});
  Bytes numbers;
  PutU64(numbers, 10001);
  PutU64(numbers, 10002);
  EXPECT_EQ(Frame(kSealedFlags | 14, ReferenceSeal(key, 2, 1, kSealedFlags | 14, numbers, 1)), Bytes_(*acks));
  CBufferPool::Instance()->ReturnBuffer(acks);

  // The sharing end keeps a parcel; what the using end sends is genuine.
  CBuffer request(Frame(3, Record(50, false)).data(), 58);
  uint64_t kept_number = 0;
  auto kept = sharing.codec.MakeOutgoingParcel(request, true, kept_number);
  ASSERT_TRUE(kept);
  sharing.codec.sent().Add(kept_number, kept, [] { return true; });
  auto ack_buffer = using_end.codec.MakeAcks({kept_number + 1});
  ASSERT_TRUE(ack_buffer);
  const Bytes genuine_ack = Bytes_(*ack_buffer);
  CBufferPool::Instance()->ReturnBuffer(ack_buffer);
  // 20001 was sealed above already.
  const Bytes genuine_parcel = using_end.Encode(Record(30, false), 20002, true);
  ASSERT_FALSE(genuine_parcel.empty());
  Bytes flipped = genuine_parcel;
  flipped[30] ^= 1;
  Bytes plain_ack;
  PutU64(plain_ack, kept_number);
  struct Case {
    const char* name;
    Bytes packet;
    PacketCodec::Result result;
  } kCases[] = {
      {"genuine parcel", genuine_parcel, PacketCodec::Result::kContinue},
      {"the same parcel again: acknowledged, not delivered", genuine_parcel, PacketCodec::Result::kContinue},
      {"genuine acknowledgement", genuine_ack, PacketCodec::Result::kContinue},
      {"replayed acknowledgement", genuine_ack, PacketCodec::Result::kDropLink},
      {"forged plain acknowledgement", Frame(14, plain_ack), PacketCodec::Result::kDropLink},
      {"forged plain reset", Frame(6, {}), PacketCodec::Result::kDropLink},
      {"a bit flipped", flipped, PacketCodec::Result::kDropLink},
      {"reflected back to its sender", Bytes_(*kept), PacketCodec::Result::kDropLink},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.result, sharing.Receive(test.packet));
  }
  EXPECT_EQ(1u, sharing.recorder.records.size());
  EXPECT_EQ((std::vector<uint64_t>{20002, 20002}), sharing.recorder.acks);
  EXPECT_EQ(0, sharing.recorder.resets);
  EXPECT_EQ(1u, sharing.codec.sent().GetCount()) << "the kept parcel is still kept";
}

}  // namespace
}  // namespace tarvo::USB
