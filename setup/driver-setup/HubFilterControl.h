#pragma once

// The hub filter's control device and its attach request, as far as the
// setup tool sends it: the driver's own record and code.

#include "drivers/kesmet/KesmetControl.h"

namespace rigwell {

inline constexpr char16_t kHubFilterControl[] = u"\\\\.\\KesmetControl";
// Attach the filter above the present hub whose driver key name is given,
// then enumerate the hub's children again.
using kesmet::IOCTL_USBHUB_ATTACH_TO_HUB;
using kesmet::USB_DEV_SHARE;

}  // namespace rigwell
