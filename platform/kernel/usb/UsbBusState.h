#pragma once

// The bus driver's own state, shared by its PnP side (UsbBus.cpp) and the
// requests that tree walkers send to its controllers and hubs
// (HubRequests.cpp). Guarded by the controller's mutex.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Objects.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/usb/DeviceModel.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/UrbEngine.h"

namespace ksim {
namespace usbsim {

enum class Role : uint8_t { kControllerPdo, kControllerFdo, kRootHubPdo, kHubFdo, kDevicePdo };

struct Hub;
class Controller;

// A port being cycled (IOCTL_INTERNAL_USB_CYCLE_PORT): it is left out of
// the relations until the timer brings the device back as a new PDO.
struct PortCycle {
  Timer timer;
  Dpc dpc;
  Controller* controller;
  Hub* hub;
  int port;
  ~PortCycle();
};

struct Port {
  std::shared_ptr<DeviceModel> model;
  DeviceObject* pdo = nullptr;
  // The ports of the hub plugged here, if it is one.
  std::unique_ptr<Hub> hub;
  bool cycling = false;
  std::unique_ptr<PortCycle> cycle;
};

struct Hub {
  std::vector<Port> ports;
  DeviceObject* pdo = nullptr;  // the PDO whose hub FDO lists the ports
  // The hub interface's link ("\??\USB#...#{guid}") once its FDO is added.
  std::u16string link;
};

struct Extension {
  Role role;
  DeviceObject* lower;
  Controller* controller;
  Hub* hub;  // a hub FDO's own ports; the hub a device PDO sits on
  int port;
  UrbEngine* engine;
  DeviceDescription* description;
};

class Controller {
 public:
  DriverObject* driver = nullptr;
  int number = 0;
  // Whether the controller registers the host controller interface; without
  // it, only its DOS name ("\\.\HCDn") finds it.
  bool host_interface = true;
  RootHubKey root_hub_key = RootHubKey::kWithDriver;
  DeviceObject* pdo = nullptr;  // the controller's own PDO
  std::mutex mutex;
  Hub root;
  // Engines and descriptions outlive their PDOs (a DPC may still finish a
  // transfer); they go with the controller at unload.
  std::vector<std::unique_ptr<UrbEngine>> engines;
  std::vector<std::unique_ptr<DeviceDescription>> descriptions;
};

inline Extension* ExtensionOf(DeviceObject* device) {
  return static_cast<Extension*>(device->device_extension);
}

// IRP_MJ_DEVICE_CONTROL on a controller or hub FDO: the host controller and
// hub requests of tree walkers. False when the code is not one of them.
bool AnswerTreeRequest(DeviceObject* fdo, Irp* irp, NtStatus* result);

// IRP_MN_QUERY_INTERFACE on a device PDO for the USB bus interface (its
// table of the version asked for) or the camera interface, into the
// caller's table. False for other interfaces and PDOs (the request keeps
// its status).
bool AnswerBusInterface(DeviceObject* pdo, IoStackLocation* stack, NtStatus* result);

}  // namespace usbsim
}  // namespace ksim
