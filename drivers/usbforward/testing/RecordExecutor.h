#pragma once

// The sharing side of a forwarded USB device, for tests and benchmarks: it
// takes request records (IRP_SAVE header, the URB, its data), has kesmet's
// translation build each request with buffers of its own, runs it on a
// real device object of the kernel stand-in (a simulated device's PDO),
// and answers with the completed URB and the bytes it returned. A cancel
// notice cancels the request with its number; a record flagged
// IRP_SAVE_NO_ANSWER is run and not answered; one flagged IRP_SAVE_AUTO_REPEAT
// runs again after its answer when asked (RepeatUpTo). As a 32-bit sender, the
// records' URBs are narrowed before they are run and the answers' widened
// again, so that the using side sees no difference.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/kesmet/BufferCache.h"
#include "drivers/kesmet/RequestTranslation.h"
#include "platform/kernel/Objects.h"

namespace pemk {
namespace testing {

// A 64-bit request record as a 32-bit sender writes it (its URB narrowed,
// the layout flag cleared), and the answer such a sender gets widened
// back; records that are not URBs pass unchanged.
std::vector<uint8_t> NarrowedRecord(const std::vector<uint8_t>& record);
std::vector<uint8_t> WidenedAnswer(const std::vector<uint8_t>& answer);

class RecordExecutor {
 public:
  // Answers may come from any thread, at up to DISPATCH_LEVEL.
  using Answer = std::function<void(std::vector<uint8_t> record)>;

  RecordExecutor(ksim::DeviceObject* device, Answer answer, bool sender32 = false);
  ~RecordExecutor();

  void Submit(const std::vector<uint8_t>& record);
  // The device has gone: later requests are answered at once with
  // STATUS_NO_SUCH_DEVICE (and USBD_STATUS_DEVICE_GONE in their URB).
  void Gone();
  // Requests still running on the device.
  size_t Running();
  // A record flagged IRP_SAVE_AUTO_REPEAT is sent again after each of its
  // answers, as the sharing side repeats it, up to `times` times (0, the
  // default: answered once).
  void RepeatUpTo(uint32_t times);

 private:
  struct Request;
  static ksim::NtStatus Completed(ksim::DeviceObject*, ksim::Irp* irp, void* context);
  void Finish(Request* request, bool refused);
  // Answers with `status`; a URB comes back with `usbd_status` and no bytes.
  void Refuse(const std::vector<uint8_t>& record, ksim::NtStatus status, uint32_t usbd_status);
  void Reply(std::vector<uint8_t> answer);

  ksim::DeviceObject* device_;
  Answer answer_;
  const bool sender32_;
  kesmet::CDeviceView view_;
  kesmet::CBufferCache cache_;
  std::mutex mutex_;
  bool gone_ = false;
  uint32_t repeats_ = 0;
  std::map<uint32_t, Request*> running_;
};

}  // namespace testing
}  // namespace pemk
