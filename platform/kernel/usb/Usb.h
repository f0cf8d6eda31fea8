#pragma once

// USB constants of the simulated stack: the setup packet, descriptor types
// and standard requests, and the internal control codes a bus driver takes.

#include <cstdint>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Types.h"

namespace ksim {
namespace usb {

struct SetupPacket {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;

  bool in() const { return (request_type & 0x80) != 0; }
  uint8_t type() const { return (request_type >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
  uint8_t recipient() const { return request_type & 0x1F; }     // 0 device, 1 interface, 2 endpoint, 3 other
};
static_assert(sizeof(SetupPacket) == 8);

struct DescriptorType {
  enum : uint8_t { kDevice = 1, kConfiguration = 2, kString = 3, kInterface = 4, kEndpoint = 5 };
};

struct StandardRequest {
  enum : uint8_t {
    kGetStatus = 0,
    kClearFeature = 1,
    kSetFeature = 3,
    kSetAddress = 5,
    kGetDescriptor = 6,
    kSetDescriptor = 7,
    kGetConfiguration = 8,
    kSetConfiguration = 9,
    kGetInterface = 10,
    kSetInterface = 11,
  };
};

inline constexpr uint16_t kFeatureEndpointHalt = 0;

// Internal control codes (IRP_MJ_INTERNAL_DEVICE_CONTROL).
inline constexpr uint32_t kIoctlInternalSubmitUrb = 0x220003;
inline constexpr uint32_t kIoctlInternalResetPort = 0x220007;
inline constexpr uint32_t kIoctlInternalGetPortStatus = 0x220013;
inline constexpr uint32_t kIoctlInternalEnablePort = 0x220017;
inline constexpr uint32_t kIoctlInternalCyclePort = 0x22001F;
inline constexpr uint32_t kIoctlInternalSubmitIdleNotification = 0x220027;

// USBD_PORT_ENABLED | USBD_PORT_CONNECTED.
inline constexpr uint32_t kPortEnabled = 0x1;
inline constexpr uint32_t kPortConnected = 0x2;

// The location interface a USB device's PDO answers (QUERY_INTERFACE): a
// multi-string such as "USB(<port>)", in pool the caller frees.
struct PnpLocationInterface {
  uint16_t Size;
  uint16_t Version;
  uint32_t Reserved;
  void* Context;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
  NtStatus (*GetLocationString)(void* context, Wchar** strings);
};
static_assert(sizeof(PnpLocationInterface) == 40);

inline constexpr Guid kLocationInterfaceGuid = {
    0x70211B0E, 0x0AFB, 0x47DB, {0xAF, 0xC1, 0x41, 0x0B, 0xF8, 0x42, 0x49, 0x7A}};

}  // namespace usb
}  // namespace ksim
