/*
 * Adds and removes a virtual device while moving the simulated clock that those requests sleep on.
 * The helpers poll: each wait flushes plug and play, tests a condition and steps the clock.
 * ForwardedDevice joins a DeviceService and a RecordExecutor in a loop, requests going one way and
 * answers the other, so Add must have built the service side before Remove or service() is used.
 */
#include "drivers/pemk/testing/ForwardedDevice.h"

#include <chrono>

#include "drivers/pemk/ControlCodes.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/UserProcess.h"

namespace pemk {
namespace testing {

using namespace ksim;

// On the manual clock a sleep of 5 s takes 50 steps of 100 ms. `done` runs on the calling thread,
// once per turn and once more after the deadline, as the last step may have met it.
bool RunClockUntil(Kernel& kernel, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    kernel.pnp().Flush();
    if (done()) return true;
    kernel.WaitForTimedWaiters(1, std::chrono::milliseconds(5));
    if (kernel.clock().kind() == Clock::Kind::kManual) kernel.Advance(100);
  }
  return done();
}

NtStatus Queued(Kernel& kernel, UserProcess* process, Handle handle, uint32_t code,
                const void* input, uint32_t input_length) {
  Overlapped overlapped;
  NtStatus result =
      process->DeviceIoControl(handle, code, input, input_length, nullptr, 0, nullptr, &overlapped);
  if (result != status::kPending) return result;
  if (!RunClockUntil(kernel, [&] { return overlapped.done(); })) return status::kUnsuccessful;
  return overlapped.status();
}

const PnpManager::DevNode* NodeNamed(Kernel& kernel, Image* nodrak,
                                     const std::u16string& device_id) {
  kernel.pnp().Flush();
  for (DeviceObject* device = nodrak->driver()->device_object; device;
       device = device->next_device) {
    const PnpManager::DevNode* node = kernel.pnp().Find(device);
    // Devices without a node are passed over, and the first match wins.
    if (node && node->device_id == device_id) return node;
  }
  return nullptr;
}

bool AddVirtualDevice(Kernel& kernel, UserProcess* service, uint32_t usb_port, Handle* control) {
  if (service->Open("\\\\.\\NodrakControl", control) != status::kSuccess) return false;
  VIRTUAL_DEVICE_ADD record{0, 0, usb_port};
  return Queued(kernel, service, *control, IOCTL_NODRAK_ADD, &record, sizeof(record)) == status::kSuccess;
}

bool WaitStarted(Kernel& kernel, Image* nodrak) {
  return RunClockUntil(kernel, [&] {
    const PnpManager::DevNode* node = NodeNamed(kernel, nodrak, kDeviceId);
    return node && node->started;
  });
}

ForwardedDevice::ForwardedDevice(Kernel* kernel, Image* nodrak,
                                 std::shared_ptr<UserProcess> service, DeviceObject* real)
    : kernel_(kernel), nodrak_(nodrak), service_(std::move(service)) {
  // The service side does not exist yet; the function looks it up when an answer comes, which
  // takes a request submitted through Add's service.
  executor_ = std::make_unique<RecordExecutor>(
      real, [this](std::vector<uint8_t> answer) { service_side_->Reply(std::move(answer)); });
}

ForwardedDevice::~ForwardedDevice() {
  // The thread that submits requests stops first. The executor goes next, while the service side
  // still exists to take its late answers, which are then only queued.
  if (service_side_) service_side_->StopAnswering();
  executor_.reset();
  if (control_) service_->Close(control_);
}

bool ForwardedDevice::Add(uint32_t usb_port, uint32_t block_size) {
  usb_port_ = usb_port;
  if (!AddVirtualDevice(*kernel_, service_.get(), usb_port, &control_)) return false;
  service_side_ = std::make_unique<DeviceService>(
      service_, control_, block_size,
      [this](const std::vector<uint8_t>& request) { executor_->Submit(request); });
  if (service_side_->SetupPools() != status::kSuccess) return false;
  // The node is found by an id that only this thread's answers supply, so answering has to begin
  // before the wait below.
  service_side_->StartAnswering();
  return WaitStarted(*kernel_, nodrak_);
}

bool ForwardedDevice::Remove() {
  service_side_->StopAnswering();
  VIRTUAL_DEVICE_ADD record{0, 0, usb_port_};
  if (Queued(*kernel_, service_.get(), control_, IOCTL_NODRAK_REMOVE, &record, sizeof(record)) !=
      status::kSuccess) {
    return false;
  }
  bool gone = RunClockUntil(*kernel_, [this] {
    void* object = kernel_->objects().LookupName(u"\\Device\\USBPDO-0");
    // A found object comes with a reference, which has to be dropped on each poll or the wait
    // itself would keep the PDO alive.
    if (object) kernel_->objects().Dereference(object);
    return object == nullptr;
  });
  NtStatus closed = service_->Close(control_);
  // Cleared even when the close failed, so that the destructor does not close the handle again.
  control_ = nullptr;
  return gone && closed == status::kSuccess;
}

}  // namespace testing
}  // namespace pemk
