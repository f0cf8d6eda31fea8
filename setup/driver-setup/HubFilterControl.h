#pragma once

// The hub filter's control device and its attach request, as far as the
// setup tool sends it: the record shared with the driver, with its layout
// pinned.

#include <cstddef>
#include <cstdint>

namespace rigwell {

inline constexpr char16_t kHubFilterControl[] = u"\\\\.\\KesmetControl";
// Attach the filter above the present hub whose driver key name is given,
// then enumerate the hub's children again.
inline constexpr uint32_t IOCTL_USBHUB_ATTACH_TO_HUB = 0x220048;

#pragma pack(push, 1)
struct USB_DEV_SHARE {
  char16_t Name[200];  // the hub's driver key name, NUL-terminated
  uint32_t DeviceAddress;  // 0: not read by the attach request
  uint32_t Reserved;
  uint32_t Shared;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEV_SHARE) == 412);
static_assert(offsetof(USB_DEV_SHARE, DeviceAddress) == 400);
static_assert(offsetof(USB_DEV_SHARE, Shared) == 408);

}  // namespace rigwell
