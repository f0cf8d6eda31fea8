#pragma once

// The USB stack's bus and function drivers loaded into a test's kernel, and a
// loopback dongle on port 1 of a controller of its own: the real device that
// forwarding tests run their requests on.

#include <functional>
#include <memory>
#include <string>

#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UsbBus.h"

namespace ksim {
namespace usbsim {
namespace testing {

struct LoopbackDongle {
  Controller* controller = nullptr;
  std::shared_ptr<LoopbackModel> model;
  DeviceObject* pdo = nullptr;  // null when the dongle did not come up
};

// `load` loads a driver image the way the test keeps track of its images.
inline LoopbackDongle PlugLoopbackDongle(
    Kernel* kernel, const std::function<Image*(const std::string&, DriverInitialize)>& load) {
  LoopbackDongle dongle;
  Image* usb = load("ksimusb", &UsbDriverEntry);
  Image* fn = load("ksimfn", &FunctionDriverEntry);
  if (!usb || !fn) return dongle;
  RegisterUsbDriver(kernel, usb->driver());
  kernel->pnp().RegisterDriver(u"USB\\Class_FF", fn->driver());
  dongle.controller = AddController(usb->driver(), 2);
  dongle.model = std::make_shared<LoopbackModel>(u"REAL0001");
  kernel->pnp().Flush();
  if (Plug(dongle.controller, 1, dongle.model)) {
    kernel->pnp().Flush();
    dongle.pdo = PortPdo(dongle.controller, 1);
  }
  return dongle;
}

}  // namespace testing
}  // namespace usbsim
}  // namespace ksim
