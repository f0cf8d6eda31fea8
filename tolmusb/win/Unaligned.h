#pragma once

#include <cstdint>
#include <cstring>

// Little-endian fields at any alignment, as the packets and the request
// records carry them (the build's hosts are little-endian).
namespace tarvo::USB {

template <typename Value>
inline Value ReadUnaligned(const uint8_t* bytes) {
  Value value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

template <typename Value>
inline void WriteUnaligned(uint8_t* bytes, Value value) {
  std::memcpy(bytes, &value, sizeof value);
}

inline uint16_t ReadU16(const uint8_t* bytes) { return ReadUnaligned<uint16_t>(bytes); }
inline uint32_t ReadU32(const uint8_t* bytes) { return ReadUnaligned<uint32_t>(bytes); }
inline uint64_t ReadU64(const uint8_t* bytes) { return ReadUnaligned<uint64_t>(bytes); }
inline void WriteU32(uint8_t* bytes, uint32_t value) { WriteUnaligned(bytes, value); }
inline void WriteU64(uint8_t* bytes, uint64_t value) { WriteUnaligned(bytes, value); }

}  // namespace tarvo::USB
