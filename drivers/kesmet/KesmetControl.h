#pragma once

// What user mode sends to kesmet: the control device's name, its codes and
// the share record. Plain values only, so that the service and the setup
// tool include this header as well as the driver.

#include <cstddef>
#include <cstdint>

namespace kesmet {

// Opened by user mode as "\\.\KesmetControl".
inline constexpr char16_t kControlDeviceName[] = u"\\Device\\KesmetControl";
inline constexpr char16_t kControlLinkName[] = u"\\DosDevices\\KesmetControl";
inline constexpr char kControlUserPath[] = "\\\\.\\KesmetControl";

// USB_DEV_SHARE: names a hub port (hub driver key name and port number) or,
// with port 0, a device by its identity.
struct USB_DEV_SHARE {
  char16_t Name[200];
  uint32_t DeviceAddress;  // the hub port, 1 to 128; 0 = by identity
  uint32_t Reserved;       // logged only
  uint32_t Shared;         // written 1 in the share request's answer
};
using PUSB_DEV_SHARE = USB_DEV_SHARE*;
static_assert(sizeof(USB_DEV_SHARE) == 412);
static_assert(offsetof(USB_DEV_SHARE, DeviceAddress) == 400);
static_assert(offsetof(USB_DEV_SHARE, Shared) == 408);

inline constexpr uint32_t IOCTL_USBHUB_ADD_DEV = 0x220008;
inline constexpr uint32_t IOCTL_USBHUB_REMOVE_DEV = 0x22000C;
inline constexpr uint32_t IOCTL_USBHUB_WAIT_INSERT_DEV = 0x220010;
inline constexpr uint32_t IOCTL_USBHUB_IRP_TO_0_RING = 0x220014;
inline constexpr uint32_t IOCTL_USBHUB_IRP_TO_3_RING = 0x220018;
inline constexpr uint32_t IOCTL_USBHUB_DEVICE_PRESENT = 0x22001C;
inline constexpr uint32_t IOCTL_USBHUB_CANCEL = 0x220020;
inline constexpr uint32_t IOCTL_USBHUB_INIT_USB_DESC = 0x220040;
inline constexpr uint32_t IOCTL_USBHUB_GET_DEV_ID = 0x220044;
inline constexpr uint32_t IOCTL_USBHUB_ATTACH_TO_HUB = 0x220048;
inline constexpr uint32_t IOCTL_USBHUB_DEVICE_RELATIONS = 0x22004C;
inline constexpr uint32_t IOCTL_USBHUB_DEVICE_INSTANCE_ID = 0x220050;
inline constexpr uint32_t IOCTL_USBHUB_DEVICE_RESTART = 0x220054;
// The pool codes are METHOD_NEITHER: the buffers are the caller's own.
inline constexpr uint32_t IOCTL_USBHUB_INIT_READ_POOL = 0x22005B;
inline constexpr uint32_t IOCTL_USBHUB_RESET_READ_POOL = 0x22005F;
inline constexpr uint32_t IOCTL_USBHUB_INIT_WRITE_POOL = 0x220063;
inline constexpr uint32_t IOCTL_USBHUB_RESET_WRITE_POOL = 0x220067;
inline constexpr uint32_t IOCTL_USBHUB_DETECT_DEVICE = 0x220080;
inline constexpr uint32_t IOCTL_USBHUB_GET_VERSION = 0x220084;
inline constexpr uint32_t IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER = 0x220088;

inline constexpr uint32_t kKesmetInterfaceVersion = 0x00000700;
// GET_DEV_ID's answer while no hardware id has been captured yet.
inline constexpr uint32_t kStatusNoDeviceId = 0x80000022;

}  // namespace kesmet
