#pragma once

// The simulated USB stack's driver ("ksimusb"): a host controller enumerated
// at the root ("ROOT\KSIMHCD"), its root hub ("USB\ROOT_HUB20"), and a
// device PDO per occupied root-hub port ("USB\VID_v&PID_p&REV_r") that takes
// URBs and runs them on the port's device model. Tests and tools plug and
// unplug models; PnP then adds and removes the PDOs.

#include <memory>

#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"
#include "platform/kernel/usb/DeviceModel.h"

namespace ksim {
class Kernel;

namespace usbsim {

class Controller;

NtStatus UsbDriverEntry(DriverObject* driver, const UnicodeString* registry_path);

// Binds the controller and root-hub ids to the loaded driver.
void RegisterUsbDriver(Kernel* kernel, DriverObject* usb_driver);
// A controller with `ports` root-hub ports; PnP enumerates it. Lives until
// the driver unloads.
Controller* AddController(DriverObject* usb_driver, int ports);
// Ports count from 1. Plug fails on an occupied or missing port.
bool Plug(Controller* controller, int port, std::shared_ptr<DeviceModel> model);
// The model drops off: its pending transfers fail, and the PDO goes.
void Unplug(Controller* controller, int port);
// The PDO enumerated for the port (null until PnP has reported it).
DeviceObject* PortPdo(Controller* controller, int port);

}  // namespace usbsim
}  // namespace ksim
