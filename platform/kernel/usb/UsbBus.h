#pragma once

// The simulated USB stack's driver ("ksimusb"): a host controller enumerated
// at the root ("ROOT\KSIMHCD"), its root hub ("USB\ROOT_HUB20"), and a
// device PDO per occupied port ("USB\VID_v&PID_p&REV_r") that takes URBs and
// runs them on the port's device model. A hub model plugged into a port
// ("USB\Class_09") gets the driver's hub FDO, with ports of its own. Tests
// and tools plug and unplug models; PnP then adds and removes the PDOs.

#include <memory>
#include <vector>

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
// the driver unloads. Its FDO is "\Device\USBFDO-n" with the DOS name
// "HCDn" (n counts the driver's controllers from 0); with `host_interface`
// it also registers the host controller interface. Root and external hubs
// register the hub interface, whose link names them to tree walkers.
// With RootHubKey::kWithoutDriver the root hub's "Enum" key loses its
// "Driver" value once the hub is installed, as on machines where a tree
// walker finds the root hub only through the hub interfaces.
enum class RootHubKey { kWithDriver, kWithoutDriver };
Controller* AddController(DriverObject* usb_driver, int ports, bool host_interface = true,
                          RootHubKey root_hub_key = RootHubKey::kWithDriver);
// A port is named by its place: the root hub's port, then the port on each
// hub behind it ({2, 3}: port 3 of the hub on root port 2). Ports count
// from 1. Plug fails on an occupied or missing port.
bool Plug(Controller* controller, const std::vector<int>& location,
          std::shared_ptr<DeviceModel> model);
// The model drops off (with everything behind it, for a hub): pending
// transfers fail, and the PDOs go.
void Unplug(Controller* controller, const std::vector<int>& location);
// The PDO enumerated for the port (null until PnP has reported it).
DeviceObject* PortPdo(Controller* controller, const std::vector<int>& location);
// The same on the root hub's ports.
bool Plug(Controller* controller, int port, std::shared_ptr<DeviceModel> model);
void Unplug(Controller* controller, int port);
DeviceObject* PortPdo(Controller* controller, int port);

}  // namespace usbsim
}  // namespace ksim
