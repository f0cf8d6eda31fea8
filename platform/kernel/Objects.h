#pragma once

// Driver, device and file objects. Drivers read and write these fields as
// they would in WDM; the `internal` parts belong to the kernel.

#include <cstdint>

#include "platform/kernel/Types.h"

namespace ksim {

struct DeviceObject;
struct DriverObject;
struct FileObject;
struct Irp;
class Image;

using DriverDispatch = NtStatus (*)(DeviceObject* device, Irp* irp);
using DriverAddDevice = NtStatus (*)(DriverObject* driver, DeviceObject* physical_device);
using DriverUnload = void (*)(DriverObject* driver);
using DriverInitialize = NtStatus (*)(DriverObject* driver, const UnicodeString* registry_path);

struct MajorFunction {
  enum : uint8_t {
    kCreate = 0,
    kClose = 2,
    kRead = 3,
    kWrite = 4,
    kQueryInformation = 5,
    kSetInformation = 6,
    kFlushBuffers = 9,
    kDeviceControl = 14,
    kInternalDeviceControl = 15,
    kShutdown = 16,
    kCleanup = 18,
    kPower = 22,
    kSystemControl = 23,
    kPnp = 27,
  };
  static constexpr int kCount = 28;
};

// DO_ flags.
struct DeviceFlags {
  enum : uint32_t {
    kBufferedIo = 0x4,
    kExclusive = 0x8,
    kDirectIo = 0x10,
    kDeviceInitializing = 0x80,
    kBusEnumeratedDevice = 0x1000,  // set by the PnP manager on every device node's PDO
    kPowerPagable = 0x2000,
  };
};

// Device characteristics.
struct DeviceCharacteristics {
  enum : uint32_t { kRemovableMedia = 0x1, kSecureOpen = 0x100 };
};

// Device types the drivers create.
struct DeviceType {
  enum : uint32_t { kBus = 0x2A, kUnknown = 0x22, kUsb = 0xA2, kControl = 0xBB1D };
};

struct DriverExtension {
  DriverObject* driver_object;
  DriverAddDevice add_device;
  uint32_t count;
  UnicodeString service_key_name;
};

struct DriverObject {
  int16_t type;  // 4
  int16_t size;
  DeviceObject* device_object;  // the first of the driver's devices
  uint32_t flags;
  DriverExtension* driver_extension;
  UnicodeString driver_name;  // "\Driver\<service>"
  DriverUnload driver_unload;
  DriverDispatch major_function[MajorFunction::kCount];
  struct {
    Image* image;
  } internal;
};

struct DeviceObject {
  int16_t type;  // 3
  uint16_t size;
  int32_t reference_count;
  DriverObject* driver_object;
  DeviceObject* next_device;
  DeviceObject* attached_device;  // the device attached directly above
  Irp* current_irp;
  uint32_t flags;
  uint32_t characteristics;
  void* device_extension;
  uint32_t device_type;
  int8_t stack_size;
  struct {
    DeviceObject* attached_to;  // the device directly below
    bool deleted;
    UnicodeString name;  // empty for unnamed devices
  } internal;
};

struct FileObject {
  int16_t type;  // 5
  int16_t size;
  DeviceObject* device_object;
  void* fs_context;
  void* fs_context2;
  uint32_t flags;
  UnicodeString file_name;
  struct {
    int32_t requests;      // IRPs that still refer to the file
    bool cleaned_up;       // CLEANUP has been sent
    bool close_sent;
  } internal;
};

}  // namespace ksim
