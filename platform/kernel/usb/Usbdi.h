#pragma once

// The USB bus interfaces a USB device's PDO hands out for
// IRP_MN_QUERY_INTERFACE: direct calls into the bus driver with the
// interface's context. Besides the USB bus interface (USBDI), the camera
// interface that streaming devices' drivers call.

#include <cstdint>

#include "platform/kernel/Status.h"
#include "platform/kernel/Pnp.h"

namespace ksim::usb {

inline constexpr Guid kUsbBusInterfaceGuid = {
    0xB1A96A13, 0x3DE0, 0x4574, {0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6}};

// The USB bus interface table as a caller receives it (versions 0 to 3
// grow it by one function each: 64, 72, 80, 96 bytes).
struct UsbdVersionInformation {
  uint32_t UsbdiVersion;
  uint32_t SupportedUsbVersion;
};

struct UsbBusInterface {
  uint16_t Size;
  uint16_t Version;
  uint32_t Reserved;
  void* BusContext;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
  void (*GetUSBDIVersion)(void* context, UsbdVersionInformation* version, uint32_t* capabilities);
  NtStatus (*QueryBusTime)(void* context, uint32_t* frame);
  NtStatus (*SubmitIsoOutUrb)(void* context, void* urb);
  NtStatus (*QueryBusInformation)(void* context, uint32_t level, void* buffer, uint32_t* length,
                                  uint32_t* actual);
  uint8_t (*IsDeviceHighSpeed)(void* context);
  NtStatus (*EnumLogEntry)(void* context, uint32_t driver_tag, uint32_t enum_tag, uint32_t p1,
                           uint32_t p2);
  NtStatus (*QueryBusTimeEx)(void* context, uint32_t* frame);
  NtStatus (*QueryControllerType)(void* context, uint32_t* options, uint16_t* vendor, uint16_t* device,
                                  uint8_t* class_code, uint8_t* subclass, uint8_t* revision, uint8_t* prog_if);
};
static_assert(sizeof(UsbBusInterface) == 96);

// The table's size for versions 0 to 3.
inline constexpr uint16_t kUsbBusInterfaceSizes[] = {64, 72, 80, 96};

inline constexpr Guid kUsbCamdInterfaceGuid = {
    0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
inline constexpr uint16_t kUsbCamdVersion200 = 0x200;

// The camera minidriver interface as a caller receives it: the common head
// (Size, Version, context, reference and dereference), then five calls. A
// format starts with its size in bytes (u32); pipe states are
// kCameraStartStream and kCameraStopStream.
struct UsbCamdInterface {
  uint16_t Size;
  uint16_t Version;
  uint32_t Reserved;
  void* Context;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
  NtStatus (*WaitOnDeviceEvent)(void* context, uint32_t pipe_index, void* buffer, uint32_t buffer_length,
                                void* event_complete, void* event_context, uint8_t loop_back);
  NtStatus (*BulkReadWrite)(void* context, uint16_t pipe_index, void* buffer, uint32_t buffer_length,
                            void* command_complete, void* command_context);
  NtStatus (*SetVideoFormat)(void* context, void* stream_request);
  NtStatus (*SetIsoPipeState)(void* context, uint32_t pipe_state_flags);
  NtStatus (*CancelBulkReadWrite)(void* context, uint32_t pipe_index);
};
static_assert(sizeof(UsbCamdInterface) == 72);

inline constexpr uint32_t kCameraStartStream = 1;
inline constexpr uint32_t kCameraStopStream = 2;

}  // namespace ksim::usb
