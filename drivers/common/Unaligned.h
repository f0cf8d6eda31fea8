#pragma once

// Values at any byte offset of a record, block or buffer: their fields need
// not be aligned, so they are copied rather than read in place.

#include <cstdint>
#include <cstring>

template <class T>
T ReadAt(const uint8_t* bytes, uint32_t offset) {
  T value;
  memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

template <class T>
void WriteAt(uint8_t* bytes, uint32_t offset, T value) {
  memcpy(bytes + offset, &value, sizeof(T));
}
