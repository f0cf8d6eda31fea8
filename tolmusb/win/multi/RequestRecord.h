#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/common/Unaligned.h"
#include "tolmusb/win/translators/PoolRecords.h"

// The fields of a request record's 96-byte header (`IRP_SAVE`) that the
// multi-client hub reads and writes, at their offsets, and the bounds a
// record must keep before they are read.
namespace tarvo::USB::RequestRecord {

inline constexpr size_t kHeaderBytes = kRecordHeaderBytes;
inline constexpr size_t kIrpNumberOffset = offsetof(IRP_SAVE, IrpNumber);
inline constexpr size_t kTagOffset = offsetof(IRP_SAVE, Tag);
inline constexpr size_t kMajorFunctionOffset = offsetof(IRP_SAVE, MajorFunction);
inline constexpr size_t kDataLengthOffset = offsetof(IRP_SAVE, DataLength);

// Major function of a request carrying a URB.
inline constexpr uint8_t kInternalDeviceControl = 15;
// URB functions, read at data offset 2; the URB's length is at offset 0.
inline constexpr uint16_t kUrbSelectConfiguration = 0;
inline constexpr uint16_t kUrbControlTransfer = 8;

inline uint32_t ReadU32(const uint8_t* record, size_t offset) {
  return ReadAt<uint32_t>(record, static_cast<uint32_t>(offset));
}
inline void WriteU32(uint8_t* record, size_t offset, uint32_t value) {
  WriteAt<uint32_t>(record, static_cast<uint32_t>(offset), value);
}
inline uint16_t ReadU16(const uint8_t* bytes) { return ReadAt<uint16_t>(bytes, 0); }

// A record of `length` bytes whose header is whole and whose data (as its
// DataLength says) lies inside it: the number of data bytes, else -1.
inline long DataBytes(const uint8_t* record, size_t length) {
  if (length < kHeaderBytes) return -1;
  const uint32_t data_length = ReadU32(record, kDataLengthOffset);
  if (data_length > length - kHeaderBytes) return -1;
  return static_cast<long>(data_length);
}

}  // namespace tarvo::USB::RequestRecord
