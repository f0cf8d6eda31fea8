#pragma once

// The sharing side of a forwarded USB device, for tests and benchmarks: it
// takes request records (IRP_SAVE header, the URB, its data), rebuilds each
// URB with buffers of its own, runs it on a real device object of the
// kernel stand-in (a simulated device's PDO), and answers with the
// completed URB and the bytes it returned. A cancel notice cancels the
// request with its number; a record flagged IRP_SAVE_NO_ANSWER is run and
// not answered.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/usbforward/InterfaceTable.h"
#include "platform/kernel/Objects.h"

namespace pemk {
namespace testing {

class RecordExecutor {
 public:
  // Answers may come from any thread, at up to DISPATCH_LEVEL.
  using Answer = std::function<void(std::vector<uint8_t> record)>;

  RecordExecutor(ksim::DeviceObject* device, Answer answer);
  ~RecordExecutor();

  void Submit(const std::vector<uint8_t>& record);
  // The device has gone: later requests are answered at once with
  // STATUS_NO_SUCH_DEVICE (and USBD_STATUS_DEVICE_GONE in their URB).
  void Gone();
  // Requests still running on the device.
  size_t Running();

 private:
  struct Request;
  static ksim::NtStatus Completed(ksim::DeviceObject*, ksim::Irp* irp, void* context);
  void Finish(Request* request);
  // Answers with `status`; a URB comes back with `usbd_status` and no bytes.
  void Refuse(const std::vector<uint8_t>& record, ksim::NtStatus status, uint32_t usbd_status);

  ksim::DeviceObject* device_;
  Answer answer_;
  CInterfaceTable interfaces_;
  std::mutex mutex_;
  bool gone_ = false;
  std::map<uint32_t, Request*> running_;
};

}  // namespace testing
}  // namespace pemk
