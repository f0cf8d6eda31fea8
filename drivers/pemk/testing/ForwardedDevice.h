#pragma once

// A nodrak virtual device whose URBs run on a real (simulated) USB device,
// for tests and benchmarks: the service adds the device through nodrak's
// control device, sets its pools up, answers its plug and play queries and
// hands its URB records to a record executor on the real device's PDO,
// whose answers travel back through the pools. Adding and removing sleep
// on the kernel's clock; on the manual clock the helpers below move it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "drivers/pemk/testing/DeviceService.h"
#include "drivers/usbforward/testing/RecordExecutor.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Types.h"

namespace ksim {
struct DeviceObject;
class Image;
class Kernel;
class UserProcess;
}  // namespace ksim

namespace pemk {
namespace testing {

// Moves the manual clock in 100 ms steps (a little sooner when a thread
// waits with a time-out) until `done` holds; a real clock is only waited
// on. Bounded by 30 s of real time, since the service answers on real
// threads.
bool RunClockUntil(ksim::Kernel& kernel, const std::function<bool()>& done);

// A control request that may pend (adds and removes sleep on the clock):
// the clock moves until it is done.
ksim::NtStatus Queued(ksim::Kernel& kernel, ksim::UserProcess* process, ksim::Handle handle,
                      uint32_t code, const void* input, uint32_t input_length);

// The device node of nodrak's device with `device_id`, if any.
const ksim::PnpManager::DevNode* NodeNamed(ksim::Kernel& kernel, ksim::Image* nodrak,
                                           const std::u16string& device_id);

// Opens nodrak's control device for `service` (the handle in `control`)
// and adds a virtual device on `usb_port` through it.
bool AddVirtualDevice(ksim::Kernel& kernel, ksim::UserProcess* service, uint32_t usb_port, ksim::Handle* control);
// Until the node of nodrak's virtual device has started (its function
// driver bound), on the clock as RunClockUntil moves it.
bool WaitStarted(ksim::Kernel& kernel, ksim::Image* nodrak);

class ForwardedDevice {
 public:
  // `real`: the PDO the service's executor runs the URBs on.
  ForwardedDevice(ksim::Kernel* kernel, ksim::Image* nodrak,
                  std::shared_ptr<ksim::UserProcess> service, ksim::DeviceObject* real);
  ~ForwardedDevice();

  // Adds the device on `usb_port` with pools of `block_size` blocks and
  // waits until its node has started (the function driver bound to it).
  bool Add(uint32_t usb_port, uint32_t block_size);
  // Stops the service, removes the device and waits until its PDO is gone.
  bool Remove();

  RecordExecutor& executor() { return *executor_; }
  DeviceService& service() { return *service_side_; }

 private:
  ksim::Kernel* kernel_;
  ksim::Image* nodrak_;
  std::shared_ptr<ksim::UserProcess> service_;
  ksim::Handle control_ = nullptr;
  uint32_t usb_port_ = 0;
  std::unique_ptr<DeviceService> service_side_;
  std::unique_ptr<RecordExecutor> executor_;
};

}  // namespace testing
}  // namespace pemk
