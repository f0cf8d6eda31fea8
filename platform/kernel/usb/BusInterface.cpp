// The bus interfaces of a device PDO, answered by the simulated bus with
// the PDO as the interfaces' context: the USB bus interface (version
// information, the frame clock, bus information and the controller's
// identity) and the camera interface (formats, stream states and pipes
// checked against the device, no streaming of its own).

#include <algorithm>
#include <cstring>

#include "platform/kernel/Io.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/usb/UsbBusState.h"
#include "platform/kernel/usb/Usbdi.h"

namespace ksim {
namespace usbsim {
namespace {

using usb::UsbBusInterface;

// USBDI 6.0 on a USB 2.0 controller.
constexpr uint32_t kUsbdiVersion = 0x600;
constexpr uint32_t kSupportedUsbVersion = 0x200;
// USB_BUS_INFORMATION_LEVEL_0: total and consumed bandwidth, bits/ms.
constexpr uint32_t kTotalBandwidth = 12000;

uint32_t Frame() { return static_cast<uint32_t>(ke::QueryInterruptTime() / 10000); }

void Reference(void*) {}

void GetUsbdiVersion(void*, usb::UsbdVersionInformation* version, uint32_t* capabilities) {
  if (version) *version = {kUsbdiVersion, kSupportedUsbVersion};
  if (capabilities) *capabilities = 0;
}

NtStatus QueryBusTime(void*, uint32_t* frame) {
  if (frame) *frame = Frame();
  return status::kSuccess;
}

NtStatus QueryBusTimeEx(void*, uint32_t* microframe) {
  if (microframe) *microframe = Frame() * 8;
  return status::kSuccess;
}

NtStatus SubmitIsoOutUrb(void*, void*) { return status::kNotSupported; }

NtStatus QueryBusInformation(void*, uint32_t level, void* buffer, uint32_t* length, uint32_t* actual) {
  if (level != 0 || !length) return status::kNotSupported;
  const uint32_t information[2] = {kTotalBandwidth, 0};
  if (actual) *actual = sizeof(information);
  if (!buffer || *length < sizeof(information)) return status::kBufferTooSmall;
  memcpy(buffer, information, sizeof(information));
  *length = sizeof(information);
  return status::kSuccess;
}

uint8_t IsDeviceHighSpeed(void* context) {
  return ExtensionOf(static_cast<DeviceObject*>(context))->description->bcd_usb >= 0x200;
}

NtStatus EnumLogEntry(void*, uint32_t, uint32_t, uint32_t, uint32_t) { return status::kSuccess; }

NtStatus QueryControllerType(void*, uint32_t* options, uint16_t* vendor, uint16_t* device, uint8_t* class_code,
                             uint8_t* subclass, uint8_t* revision, uint8_t* prog_if) {
  // The simulated controller: the project's vendor id, an EHCI-like class.
  if (options) *options = 0;
  if (vendor) *vendor = 0xFEE0;
  if (device) *device = 0x0C20;
  if (class_code) *class_code = 0x0C;
  if (subclass) *subclass = 0x03;
  if (revision) *revision = 0;
  if (prog_if) *prog_if = 0x20;
  return status::kSuccess;
}

// A format header: its size, flags, sample size, a reserved word and three
// GUIDs.
constexpr uint32_t kFormatHeaderBytes = 64;

// The simulated devices stream nothing: no device events, no bulk commands.
NtStatus NoDeviceEvents(void*, uint32_t, void*, uint32_t, void*, void*, uint8_t) { return status::kNotSupported; }
NtStatus NoBulkCommands(void*, uint16_t, void*, uint32_t, void*, void*) { return status::kNotSupported; }

NtStatus SetVideoFormat(void*, void* format) {
  uint32_t size = 0;
  if (format) memcpy(&size, format, sizeof(size));
  return size >= kFormatHeaderBytes ? status::kSuccess : status::kInvalidParameter;
}

NtStatus SetIsoPipeState(void*, uint32_t state) {
  return state == usb::kCameraStartStream || state == usb::kCameraStopStream ? status::kSuccess
                                                                             : status::kInvalidParameter;
}

NtStatus CancelBulkReadWrite(void* context, uint32_t pipe_index) {
  return pipe_index < ExtensionOf(static_cast<DeviceObject*>(context))->description->endpoints.size()
             ? status::kSuccess
             : status::kInvalidParameter;
}

// Gives the caller the first `size` bytes of `table`; a caller's buffer
// smaller than that is refused.
bool AnswerWith(const void* table, size_t size, IoStackLocation* stack, NtStatus* result) {
  auto& query = stack->parameters.query_interface;
  if (!query.interface || query.size < size) {
    *result = status::kInvalidParameter;
    return true;
  }
  memcpy(query.interface, table, size);
  *result = status::kSuccess;
  return true;
}

bool AnswerCameraInterface(DeviceObject* pdo, IoStackLocation* stack, NtStatus* result) {
  usb::UsbCamdInterface table{};
  table.Size = sizeof(table);
  table.Version = usb::kUsbCamdVersion200;
  table.Context = pdo;
  table.InterfaceReference = &Reference;
  table.InterfaceDereference = &Reference;
  table.WaitOnDeviceEvent = &NoDeviceEvents;
  table.BulkReadWrite = &NoBulkCommands;
  table.SetVideoFormat = &SetVideoFormat;
  table.SetIsoPipeState = &SetIsoPipeState;
  table.CancelBulkReadWrite = &CancelBulkReadWrite;
  return AnswerWith(&table, sizeof(table), stack, result);
}

}  // namespace

bool AnswerBusInterface(DeviceObject* pdo, IoStackLocation* stack, NtStatus* result) {
  auto& query = stack->parameters.query_interface;
  if (ExtensionOf(pdo)->role != Role::kDevicePdo || !query.interface_type) return false;
  if (!memcmp(query.interface_type, &usb::kUsbCamdInterfaceGuid, sizeof(Guid))) {
    return AnswerCameraInterface(pdo, stack, result);
  }
  if (memcmp(query.interface_type, &usb::kUsbBusInterfaceGuid, sizeof(Guid)) != 0) return false;
  const uint16_t version = std::min<uint16_t>(query.version, 3);
  const uint16_t size = usb::kUsbBusInterfaceSizes[version];
  UsbBusInterface table{};
  table.Size = size;
  table.Version = version;
  table.BusContext = pdo;
  table.InterfaceReference = &Reference;
  table.InterfaceDereference = &Reference;
  table.GetUSBDIVersion = &GetUsbdiVersion;
  table.QueryBusTime = &QueryBusTime;
  table.SubmitIsoOutUrb = &SubmitIsoOutUrb;
  table.QueryBusInformation = &QueryBusInformation;
  table.IsDeviceHighSpeed = &IsDeviceHighSpeed;
  table.EnumLogEntry = &EnumLogEntry;
  table.QueryBusTimeEx = &QueryBusTimeEx;
  table.QueryControllerType = &QueryControllerType;
  return AnswerWith(&table, size, stack, result);
}

}  // namespace usbsim
}  // namespace ksim
