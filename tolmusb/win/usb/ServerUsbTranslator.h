#pragma once

// The sharing node's link to the hub filter driver for one physical device:
// asks the filter to take the device at its hub port from its local driver
// (a stub stands in its place), hands the filter both pools, waits until the
// filter holds the device, and at the end gives the device back and
// restarts it. A restart cycles the hub port first and, when that fails,
// restarts the device or its hub through the system's device installer;
// it runs on a thread of its own that the translator waits for at most 60 s
// and joins before it goes (or closes its driver handle). Records move
// through the base's operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tolmusb/win/devices/WinDevice.h"
#include "tolmusb/win/translators/ServerTranslator.h"
#include "tolmusb/win/usb/BaseUsbTranslator.h"

namespace tarvo::USB {

// The waits of a claim, a release and a restart, in milliseconds.
struct ServerTimings {
  uint32_t after_share = 1000;
  uint32_t wait_device = 15000;
  uint32_t between_waits = 500;
  uint32_t after_restart = 100;
  uint32_t after_release = 1000;
  uint32_t restart_limit = 60000;
  uint32_t after_failed_restart = 100;
  // After each stop of the device-control routines.
  uint32_t after_stop = 500;
};

class ServerUsbTranslator : public BaseUsbTranslator, public ServerTranslator {
 public:
  // The ways of restarting a device, in the order a restart tries them.
  class RestartSteps {
   public:
    virtual ~RestartSteps() = default;
    // The filter cycles the device's port.
    virtual bool CycleUsbPort() = 0;
    // The driver key of the device on the port, from the device tree.
    virtual std::u16string GetDevName() = 0;
    virtual bool RestartHub(const std::u16string& driver_key) = 0;
    // The device's instance id, from the filter.
    virtual std::u16string GetInstanceId() = 0;
    virtual bool RestartOnInstanceId(const std::u16string& instance_id) = 0;
  };

  using Timings = ServerTimings;

  explicit ServerUsbTranslator(std::shared_ptr<WinDevice> device, ServerTimings timings = {});
  // Joins a restart thread that is still running.
  ~ServerUsbTranslator() override;

  // True when the filter's control device opens and the stub runs.
  static bool CheckDrivers();
  bool OpenDriver();
  // Joins a restart thread still using the handle, then closes it.
  bool CloseDriver();

  // 0, or 2 (a driver is missing), 22 (a request failed), 12 (a pool was
  // not handed over), 1 (the restart failed), 137 (never held).
  int Startup() override;
  // Releases the device and closes the driver; 0.
  int Shutdown() override;
  int ClaimPhysicalDevice();
  // 0, or 1 when the restart failed.
  int ReleasePhysicalDevice();

  bool IsDevicePresent();
  bool DeviceRestartIoctl();
  bool GetDeviceRelations();
  bool InitUsbDescriptors();
  // Empty on failure.
  std::u16string GetDeviceInstanceId(const std::u16string& hub_driver_key, int port);
  bool WaitDevice(uint32_t milliseconds);
  bool RestartDevice();
  bool CancelIrpToAnswer(const uint8_t* record, size_t length, CBuffer& urb) override;
  // A record whose URB cannot run as it stands (outside its record, a
  // transfer past its bytes or the limit, isochronous packets past their
  // buffer) is logged and refused before it reaches the filter.
  bool Accepts(const Core::Logging::Logger& logger, const uint8_t* data, uint32_t length) override;

  // Replaces the ways of restarting (tests).
  void SetRestartSteps(std::shared_ptr<RestartSteps> steps);
  // The system's ways, the default: the filter's port cycle, then the device
  // installer and the configuration manager (DeviceControl.h).
  std::shared_ptr<RestartSteps> SystemRestartSteps();

  // One restart: up to three rounds through `steps`; `after_failure` ms of
  // rest when a round fails for good.
  static bool RunRestartSteps(RestartSteps& steps, uint32_t after_failure);
  // The device instance id in the filter's registry path of the device.
  static std::u16string InstanceIdOfKeyPath(std::u16string path);

 private:
  // Sends `code` with the share record (its answer into `out` when not
  // null), or without buffers; waits for a pending one. The Win32 error,
  // 0 on success.
  uint32_t Control(uint32_t code, bool with_share, void* out, uint32_t out_length, bool* was_pending);
  bool Succeeds(uint32_t code, bool with_share);
  void JoinRestart();
  std::shared_ptr<RestartSteps> Steps();

  const std::shared_ptr<WinDevice> device_;
  const ServerTimings timings_;
  std::mutex restart_lock_;
  std::thread restart_thread_;
  std::shared_ptr<RestartSteps> steps_;
};

}  // namespace tarvo::USB
