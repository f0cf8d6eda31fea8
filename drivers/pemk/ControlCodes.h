#pragma once

// What user mode sends to nodrak: the control device's codes with the add
// record, and (UsbIoctls.h) the USB tree walkers' requests to a host
// controller and hub.

#include <cstdint>

#include "drivers/usbforward/UsbIoctls.h"

namespace pemk {

// VIRTUAL_DEVICE_ADD: the identity of one virtual device.
struct VIRTUAL_DEVICE_ADD {
  uint32_t Address;
  uint32_t Port;
  uint32_t UsbPort;
};
static_assert(sizeof(VIRTUAL_DEVICE_ADD) == 12);

inline constexpr uint32_t IOCTL_NODRAK_ADD = 0x220000;
inline constexpr uint32_t IOCTL_NODRAK_REMOVE = 0x220004;
inline constexpr uint32_t IOCTL_NODRAK_IRP_TO_TCP = 0x220008;
inline constexpr uint32_t IOCTL_NODRAK_IRP_ANSWER_TCP = 0x22000C;
inline constexpr uint32_t IOCTL_NODRAK_SET_DOS_PREFIX = 0x220010;
inline constexpr uint32_t IOCTL_NODRAK_SET_USER_SID = 0x220014;
inline constexpr uint32_t IOCTL_NODRAK_SETUP_READ_POOL = 0x22001B;
inline constexpr uint32_t IOCTL_NODRAK_RESET_READ_POOL = 0x22001F;
inline constexpr uint32_t IOCTL_NODRAK_SETUP_WRITE_POOL = 0x220023;
inline constexpr uint32_t IOCTL_NODRAK_RESET_WRITE_POOL = 0x220027;
inline constexpr uint32_t IOCTL_NODRAK_GET_VERSION = 0x220040;

inline constexpr uint32_t kNodrakInterfaceVersion = 0x700;
// Input length of the prefix and SID codes.
inline constexpr uint32_t kSidRecordBytes = 412;

}  // namespace pemk
