#pragma once

// kesmet on the simulated USB stack, for tests and benchmarks of the
// sharing side: kesmet registered as the upper filter of the USB class and
// loaded from its image file, the bus and function drivers, the outside
// stub driver "qustub", and a controller whose root ports take devices.

#include <functional>
#include <string>

#include "drivers/kesmet/Kesmet.h"
#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/StubDriver.h"
#include "platform/kernel/usb/UsbBus.h"

namespace kesmet::testing {

// GUID_DEVCLASS_USB, whose upper filter kesmet is.
inline constexpr char16_t kUsbClassKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    u"{36FC9E60-C465-11CF-8056-444553540000}";

struct KesmetStack {
  ksim::Image* usb = nullptr;
  ksim::Image* fn = nullptr;
  ksim::Image* stub = nullptr;
  ksim::Image* kesmet = nullptr;
  ksim::usbsim::Controller* controller = nullptr;  // null when anything failed
};

using LoadDriver = std::function<ksim::Image*(const std::string&, ksim::DriverInitialize)>;
using LoadImageFile = std::function<ksim::Image*(const char* path, const std::string&)>;

inline KesmetStack LoadKesmetStack(ksim::Kernel* kernel, const LoadDriver& load, const LoadImageFile& load_file,
                                   const char* kesmet_image, int ports) {
  using namespace ksim;
  KesmetStack stack;
  Handle key = nullptr;
  if (!NtSuccess(device_keys::CreateKey(kUsbClassKey, &key))) return stack;
  zw::Close(key);
  std::u16string filters = std::u16string(u"kesmet") + u'\0' + u'\0';
  if (!NtSuccess(rtl::WriteRegistryValue(RtlRegistry::kAbsolute, kUsbClassKey, u"UpperFilters",
                                         RegType::kMultiSz, filters.data(),
                                         static_cast<uint32_t>(filters.size() * 2)))) {
    return stack;
  }
  stack.usb = load("ksimusb", &usbsim::UsbDriverEntry);
  stack.fn = load("ksimfn", &usbsim::FunctionDriverEntry);
  stack.stub = load("qustub", &usbsim::StubDriverEntry);
  stack.kesmet = load_file(kesmet_image, "kesmet");
  if (!stack.usb || !stack.fn || !stack.stub || !stack.kesmet) return stack;
  usbsim::RegisterUsbDriver(kernel, stack.usb->driver());
  usbsim::RegisterStubDriver(kernel, stack.stub->driver());
  kernel->pnp().RegisterDriver(u"USB\\Class_FF", stack.fn->driver());
  stack.controller = usbsim::AddController(stack.usb->driver(), ports);
  kernel->pnp().Flush();
  return stack;
}

// The device object of `driver` in the stack above `pdo`, or null.
inline ksim::DeviceObject* DeviceOf(ksim::DeviceObject* pdo, ksim::Image* driver) {
  for (ksim::DeviceObject* device = pdo; device; device = device->attached_device) {
    if (device->driver_object == driver->driver()) return device;
  }
  return nullptr;
}

// Whether kesmet still holds a shared port's record (it lets an unshared
// one go 5 s after its stub).
inline bool HoldsPortRecords(ksim::Kernel* kernel, const KesmetStack& stack) {
  kernel->pnp().Flush();
  for (const ksim::PoolAllocator::Holding& holding : kernel->pool().Holdings(stack.kesmet)) {
    if (holding.tag == kPortTag && holding.blocks) return true;
  }
  return false;
}

}  // namespace kesmet::testing
