#pragma once

// A stand-in for a virtual USB device of the virtual hub, for tests and
// benchmarks: a root PDO with the loopback dongle's ids whose URBs are
// marshalled into request records, run by a RecordExecutor on a real
// (simulated) device, and completed from the answers. Requests wait for
// their answers by number; a cancelled one completes at once and the
// sharing side gets a cancel notice. One at a time per process.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/usbforward/InterfaceTable.h"
#include "drivers/usbforward/testing/RecordExecutor.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Objects.h"

namespace pemk {
namespace testing {

ksim::NtStatus VirtualDeviceEntry(ksim::DriverObject* driver, const ksim::UnicodeString* path);

class VirtualDevice {
 public:
  // Where the records go; their answers come back through Answer.
  using Submit = std::function<void(const std::vector<uint8_t>& record)>;

  // `driver` is the loaded VirtualDeviceEntry driver; `real` the device
  // the sharing side runs the records on, as a 32-bit sender's when
  // `sender32`.
  VirtualDevice(ksim::DriverObject* driver, ksim::DeviceObject* real, bool sender32 = false);
  // A sharing side of the caller's.
  VirtualDevice(ksim::DriverObject* driver, Submit submit);
  ~VirtualDevice();

  // Makes the PDO and has PnP enumerate it.
  bool Add();
  RecordExecutor& executor() { return *executor_; }
  ksim::NtStatus Forward(ksim::Irp* irp);
  // An answer of the sharing side (any thread).
  void Answer(const std::vector<uint8_t>& answer);
  // The sharing side has lost the device: requests still waiting complete
  // with STATUS_NO_SUCH_DEVICE, as the virtual hub does when its link goes.
  void FailWaiting();

 private:
  static void Cancel(ksim::DeviceObject* device, ksim::Irp* irp);
  void CancelWaiting(ksim::Irp* irp);

  ksim::DriverObject* driver_;
  std::unique_ptr<RecordExecutor> executor_;
  Submit submit_;
  CInterfaceTable interfaces_;
  uint16_t usb_version_ = 0x200;
  std::mutex mutex_;
  uint32_t next_number_ = 0;
  std::map<uint32_t, ksim::Irp*> waiting_;
};

}  // namespace testing
}  // namespace pemk
