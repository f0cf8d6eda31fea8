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
  char16_t HubName[200];  // NUL-terminated
  uint32_t Reserved1;
  uint32_t Reserved2;
  uint32_t Reserved3;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEV_SHARE) == 412);
static_assert(offsetof(USB_DEV_SHARE, Reserved1) == 400);

}  // namespace rigwell
