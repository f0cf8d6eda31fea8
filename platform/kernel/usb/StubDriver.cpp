/*
 * Implements a pass-through filter: the driver entry points every major function at one dispatch
 * routine, AddDevice stacks a device on the PDO and records what lies below it, and the dispatch
 * routine hands each IRP to that lower device. The recorded pointer is the only state.
 */
#include "platform/kernel/usb/StubDriver.h"

#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"

namespace ksim {
namespace usbsim {
namespace {

struct StubExtension {
  DeviceObject* lower;
};

NtStatus Forward(DeviceObject* device, Irp* irp) {
  DeviceObject* lower = static_cast<StubExtension*>(device->device_extension)->lower;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // Worked out before the IRP goes down, because the stack location must not be read once a lower
  // driver may have completed the IRP.
  bool removal = stack->major_function == MajorFunction::kPnp &&
                 stack->minor_function == PnpMinor::kRemoveDevice;
  // Must run while this driver's stack location is still the current one, so it comes before the
  // skip.
  if (stack->major_function == MajorFunction::kPower) po::StartNextPowerIrp(irp);
  io::SkipCurrentIrpStackLocation(irp);
  NtStatus result = stack->major_function == MajorFunction::kPower ? po::CallDriver(lower, irp)
                                                                   : io::CallDriver(lower, irp);
  if (removal) {
    // The lower device has been sent its REMOVE by now, so this one can leave the stack.
    io::DetachDevice(lower);
    io::DeleteDevice(device);
  }
  return result;
}

NtStatus StubAddDevice(DriverObject* driver, DeviceObject* pdo) {
  DeviceObject* device = nullptr;
  NtStatus result = io::CreateDevice(driver, sizeof(StubExtension), nullptr, DeviceType::kUnknown,
                                     0, false, &device);
  if (!NtSuccess(result)) return result;
  static_cast<StubExtension*>(device->device_extension)->lower =
      io::AttachDeviceToDeviceStack(device, pdo);
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

}  // namespace

NtStatus StubDriverEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &Forward;
  driver->driver_extension->add_device = &StubAddDevice;
  return status::kSuccess;
}

void RegisterStubDriver(Kernel* kernel, DriverObject* stub_driver) {
  for (const char16_t* id : {u"UsbQStub", u"*NembrisCompatibleStub"}) {
    kernel->pnp().RegisterDriver(id, stub_driver, kStubClass);
  }
}

}  // namespace usbsim
}  // namespace ksim
