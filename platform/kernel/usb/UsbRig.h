#pragma once

// The simulated USB stack on a kernel, for programs (the script tool, the
// benchmarks): loads the bus and function drivers, adds a controller with
// one device model on port 1, opens the function driver's device from a
// user process, and plays a script's faults and unplugging on the model.

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/Types.h"
#include "platform/kernel/usb/UrbScript.h"

namespace ksim {
struct DeviceObject;
class Image;
class Kernel;
class UserProcess;

namespace usbsim {

class Controller;

class UsbRig : public UrbScript::Delegate {
 public:
  // Null when a driver does not load or the device does not come up.
  static std::unique_ptr<UsbRig> Create(Kernel* kernel, std::shared_ptr<DeviceModel> model);
  // Removes the devices and unloads the drivers.
  ~UsbRig() override;

  // Steps of one script, which may come in several runs (the pipes a
  // selection found stay known).
  std::vector<std::string> Run(const std::vector<ScriptStep>& steps);
  // The simulated device's PDO.
  DeviceObject* DevicePdo();

  void Inject(Fault fault, uint8_t endpoint) override;
  void Unplug() override;

 private:
  explicit UsbRig(Kernel* kernel) : kernel_(kernel) {}
  bool Start(std::shared_ptr<DeviceModel> model);

  Kernel* kernel_;
  Image* usb_ = nullptr;
  Image* fn_ = nullptr;
  Controller* controller_ = nullptr;
  std::shared_ptr<DeviceModel> model_;
  std::shared_ptr<UserProcess> process_;
  Handle handle_ = nullptr;
  std::unique_ptr<UrbScript> script_;
};

}  // namespace usbsim
}  // namespace ksim
