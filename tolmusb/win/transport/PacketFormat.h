#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/common/Unaligned.h"
#include "tolmusb/win/translators/PoolRecords.h"

// The packets two nodes exchange over a device connection: an 8-byte
// little-endian header {type word, size} and `size` body bytes. The type is
// in the low four bits of the type word, its flags above.
namespace tarvo::USB::Packet {

enum Type : uint32_t {
  kRequestAlternate = 2,  // accepted like kRequest, never sent
  kRequest = 3,           // one request record of the driver path
  kReset = 6,
  kSetCompress = 7,  // the kind in the flags, no body
  kNumberedParcel = 13,
  kNumberedAck = 14,
};

inline constexpr uint32_t kTypeMask = 0xF;
inline constexpr uint32_t kZlib = 0x10;
inline constexpr uint32_t kLz4 = 0x20;
inline constexpr uint32_t kEncrypted = 0x40000000;
inline constexpr uint32_t kCompressed = 0x80000000;
// Beside kEncrypted on a body sealed with AES-256-GCM, which only peers that
// both offered it send: a receiver that agreed no cipher (its peer's offer
// was taken off on the way) refuses such a packet instead of undoing RC4 on
// it and handing its driver the garbage.
inline constexpr uint32_t kSealed = 0x20000000;

inline constexpr size_t kHeaderBytes = 8;
// A parcel's body starts with its number.
inline constexpr size_t kParcelNumberBytes = 8;

// Compression kinds, as the connection parameter "zip" names them.
enum Kind : int {
  kKindNone = 0,
  kKindZlib = 1,
  kKindLz4 = 2,
};

// The most body bytes one packet may carry, after and before compression:
// the largest record the driver path joins or sends. A header announcing
// more ends the connection before anything is read, and an inflated body
// may not grow past it.
inline constexpr size_t kMaxBodyBytes = kMaxRecordBytes;

// The buffer a received compressed body is inflated into to begin with.
inline constexpr size_t kInflateStartBytes = 0x40000;
// The buffer the driver worker reads records into.
inline constexpr size_t kDriverBufferBytes = 0x40000;

// Parcel counters: the first parcel of each side is its start plus one.
inline constexpr uint64_t kSharingCounterStart = 10000;
inline constexpr uint64_t kUsingCounterStart = 20000;

// Little-endian fields of a packet at any alignment.
inline uint32_t ReadU32(const uint8_t* bytes) { return ReadAt<uint32_t>(bytes, 0); }
inline uint64_t ReadU64(const uint8_t* bytes) { return ReadAt<uint64_t>(bytes, 0); }
inline void WriteU32(uint8_t* bytes, uint32_t value) { WriteAt<uint32_t>(bytes, 0, value); }
inline void WriteU64(uint8_t* bytes, uint64_t value) { WriteAt<uint64_t>(bytes, 0, value); }

inline void WriteHeader(uint8_t* bytes, uint32_t type_word, uint32_t size) {
  WriteAt<uint32_t>(bytes, 0, type_word);
  WriteAt<uint32_t>(bytes + 4, 0, size);
}

// The SetCompress type word naming `kind` ("no" for anything but 1 and 2).
inline uint32_t SetCompressWord(int kind) {
  if (kind == kKindZlib) return kCompressed | kZlib | kSetCompress;
  if (kind == kKindLz4) return kCompressed | kLz4 | kSetCompress;
  return kSetCompress;
}

// The kind a SetCompress type word names.
inline int KindOfSetCompress(uint32_t type_word) {
  if (!(type_word & kCompressed)) return kKindNone;
  if (type_word & kLz4) return kKindLz4;
  if (type_word & kZlib) return kKindZlib;
  return kKindNone;
}

// "zlib", "lz4" or "no".
inline const char* KindName(int kind) {
  if (kind == kKindZlib) return "zlib";
  if (kind == kKindLz4) return "lz4";
  return "no";
}

}  // namespace tarvo::USB::Packet
