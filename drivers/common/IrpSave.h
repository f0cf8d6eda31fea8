#pragma once

// IRP_SAVE: the 96-byte header of every request and answer record the
// drivers and the service exchange (little-endian, x64 layout).

#include <cstddef>
#include <cstdint>

struct IRP_SAVE {
  uint32_t TotalLength;
  uint32_t Length;  // 96 + DataLength; in a pool block: 0xFFFFFFFF when the record goes on, 0 for none
  uint64_t DeviceState;
  uint8_t Flags;
  uint8_t Reserved0[3];
  uint32_t IrpNumber;
  uint32_t Status;
  uint32_t Reserved1;
  uint64_t Information;
  uint32_t Cancel;
  uint32_t Tag;
  uint8_t MajorFunction;
  uint8_t MinorFunction;
  uint8_t Reserved2[6];
  uint64_t Parameters[4];
  uint32_t DataLength;
  uint32_t Reserved3;
};
static_assert(sizeof(IRP_SAVE) == 96);
static_assert(offsetof(IRP_SAVE, DeviceState) == 8);
static_assert(offsetof(IRP_SAVE, Flags) == 16);
static_assert(offsetof(IRP_SAVE, IrpNumber) == 20);
static_assert(offsetof(IRP_SAVE, Status) == 24);
static_assert(offsetof(IRP_SAVE, Information) == 32);
static_assert(offsetof(IRP_SAVE, Cancel) == 40);
static_assert(offsetof(IRP_SAVE, Tag) == 44);
static_assert(offsetof(IRP_SAVE, MajorFunction) == 48);
static_assert(offsetof(IRP_SAVE, Parameters) == 56);
static_assert(offsetof(IRP_SAVE, DataLength) == 88);

inline constexpr uint8_t IRP_SAVE_X64 = 0x01;
inline constexpr uint8_t IRP_SAVE_NO_ANSWER = 0x04;
inline constexpr uint8_t IRP_SAVE_AUTO_REPEAT = 0x10;
// IrpNumber of a notice that answers no request.
inline constexpr uint32_t kIrpNumberNotice = 0xFFFFFFFF;
