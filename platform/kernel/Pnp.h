#pragma once

// Plug-and-play and power constants and records, the relations call and
// the power calls drivers make on the way down (the PnP manager itself is
// PnpManager.h).

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Objects.h"

namespace ksim {

struct PnpMinor {
  enum : uint8_t {
    kStartDevice = 0x00,
    kQueryRemoveDevice = 0x01,
    kRemoveDevice = 0x02,
    kCancelRemoveDevice = 0x03,
    kStopDevice = 0x04,
    kQueryStopDevice = 0x05,
    kCancelStopDevice = 0x06,
    kQueryDeviceRelations = 0x07,
    kQueryInterface = 0x08,
    kQueryCapabilities = 0x09,
    kQueryResources = 0x0A,
    kQueryResourceRequirements = 0x0B,
    kQueryDeviceText = 0x0C,
    kQueryId = 0x13,
    kQueryPnpDeviceState = 0x14,
    kQueryBusInformation = 0x15,
    kSurpriseRemoval = 0x17,
  };
};

struct PowerMinor {
  enum : uint8_t { kWaitWake = 0x00, kPowerSequence = 0x01, kSetPower = 0x02, kQueryPower = 0x03 };
};

// POWER_STATE_TYPE.
struct PowerStateType {
  enum : uint32_t { kSystem = 0, kDevice = 1 };
};

// BUS_QUERY_ID_TYPE.
struct BusQueryId {
  enum : uint32_t {
    kDeviceId = 0,
    kHardwareIds = 1,
    kCompatibleIds = 2,
    kInstanceId = 3,
    kDeviceSerialNumber = 4,
    kContainerId = 5,
  };
};

// DEVICE_TEXT_TYPE.
struct DeviceTextType {
  enum : uint32_t { kDescription = 0, kLocationInformation = 1 };
};

// DEVICE_RELATIONS: travels inside records, so the x64 layout is kept.
struct DeviceRelations {
  uint32_t count;
  uint32_t reserved;
  DeviceObject* objects[1];
};
static_assert(offsetof(DeviceRelations, objects) == 8);
static_assert(sizeof(DeviceRelations) == 16);

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

// DEVICE_CAPABILITIES, version 1.
struct DeviceCapabilities {
  uint16_t size;
  uint16_t version;
  uint32_t flags;  // DeviceD1 (bit 0) ... the one-bit fields in declaration order
  uint32_t address;
  uint32_t ui_number;
  uint32_t device_state[7];
  uint32_t system_wake;
  uint32_t device_wake;
  uint32_t d1_latency;
  uint32_t d2_latency;
  uint32_t d3_latency;
};
static_assert(sizeof(DeviceCapabilities) == 64);

// The one-bit fields of DeviceCapabilities::flags.
namespace capability {
inline constexpr uint32_t kDeviceD1 = 1u << 0;
inline constexpr uint32_t kDeviceD2 = 1u << 1;
inline constexpr uint32_t kEjectSupported = 1u << 3;
inline constexpr uint32_t kRemovable = 1u << 4;
inline constexpr uint32_t kUniqueId = 1u << 6;
inline constexpr uint32_t kSilentInstall = 1u << 7;
inline constexpr uint32_t kSurpriseRemovalOk = 1u << 9;
inline constexpr uint32_t kWakeFromD0 = 1u << 10;
inline constexpr uint32_t kWakeFromD1 = 1u << 11;
inline constexpr uint32_t kWakeFromD2 = 1u << 12;
inline constexpr uint32_t kWakeFromD3 = 1u << 13;
inline constexpr uint32_t kHardwareDisabled = 1u << 14;
inline constexpr uint32_t kNoDisplayInUi = 1u << 17;
}  // namespace capability
static_assert(offsetof(DeviceCapabilities, address) == 8);
static_assert(offsetof(DeviceCapabilities, device_state) == 16);
static_assert(offsetof(DeviceCapabilities, d3_latency) == 60);

// PNP_BUS_INFORMATION.
struct PnpBusInformation {
  Guid bus_type_guid;
  int32_t legacy_bus_type;
  uint32_t bus_number;
};
static_assert(sizeof(PnpBusInformation) == 24);

// CM_RESOURCE_LIST as a device's resources travel: a 32-bit count, then that
// many full descriptors of one partial descriptor each.
namespace resource_list {
inline constexpr uint32_t kHeaderBytes = 4;
inline constexpr uint32_t kDescriptorBytes = 36;
// The bytes of a list of `count` descriptors.
constexpr uint32_t BytesFor(uint32_t count) { return kHeaderBytes + kDescriptorBytes * count; }
// The whole descriptors that `bytes` (at least the header) hold.
constexpr uint32_t DescriptorsIn(uint32_t bytes) { return (bytes - kHeaderBytes) / kDescriptorBytes; }
}  // namespace resource_list

struct DeviceRelationType {
  enum : uint32_t { kBusRelations = 0, kTargetDeviceRelation = 4 };
};

// DEVICE_REGISTRY_PROPERTY: the ones the stand-in answers.
struct DeviceProperty {
  enum : int32_t {
    kDeviceDescription = 0,
    kHardwareId = 1,
    kCompatibleIds = 2,
    kClassGuid = 6,
    kDriverKeyName = 7,
    kLocationInformation = 10,
    kPhysicalDeviceObjectName = 11,
    kEnumeratorName = 15,
    kAddress = 16,
  };
};

// IoOpenDeviceRegistryKey's key types.
struct DeviceRegistryKey {
  enum : uint32_t { kDevice = 1, kDriver = 2 };
};

namespace io {

// IoOpenDeviceRegistryKey (kernel handle); a device that is no device
// node's PDO is reported and answered kInvalidDeviceRequest.
NtStatus OpenDeviceRegistryKey(DeviceObject* device, uint32_t key_type, uint32_t access,
                               Handle* key);
// IoGetDeviceProperty: strings (multi-strings for the id lists) with their
// terminators, the address as a u32. kBufferTooSmall gives the length
// needed; a device that is no device node's PDO is reported and answered
// kInvalidDeviceRequest.
NtStatus GetDeviceProperty(DeviceObject* device, int32_t property, uint32_t length, void* buffer,
                           uint32_t* result_length);
// Queues a new relations query on the PnP thread (any IRQL up to DISPATCH).
void InvalidateDeviceRelations(DeviceObject* pdo, uint32_t type);

}  // namespace io

namespace po {

void StartNextPowerIrp(Irp* irp);
// PoSetPowerState: records nothing; returns the state it was given.
uint32_t SetPowerState(DeviceObject* device, uint32_t type, uint32_t state);
NtStatus CallDriver(DeviceObject* device, Irp* irp);

}  // namespace po
}  // namespace ksim
