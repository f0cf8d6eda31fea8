// A request record as the sharing side's service hands it to kesmet: the
// header and the bytes after it come from the using node, through the
// network. Each record is turned into a request by kesmet's translation and
// run on a real (simulated) loopback dongle, whose answer goes back through
// the same translation; the record's own layout flag picks the 64-bit or
// the 32-bit sender's rules. A request the dongle keeps pending (a bulk IN
// with nothing stored) is cancelled, as the using side's cancel notice
// would, so that no input leaves work behind for the next. A record flagged
// for repeats is sent again once after its answer; one that cycles the
// dongle's port is passed over.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/usbforward/testing/RecordExecutor.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/usb/Usb.h"
#include "platform/kernel/usb/testing/LoopbackDongle.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Answers {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Whether more than `seen` answers have come and `done` holds, within
  // `wait`.
  template <typename Done>
  bool After(uint64_t seen, Done done, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return count_ > seen && done(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

struct Device {
  ksim::Kernel* kernel = nullptr;
  Answers answers;
  std::unique_ptr<pemk::testing::RecordExecutor> executor;
  uint64_t submitted = 0;
};

// The kernel stand-in, the dongle and the executor live until the process
// ends: bringing a device up per input would leave no time for inputs.
Device* TheDevice() {
  static Device* device = [] {
    velmora::fuzz::UseScratchMachineRoot();
    ksim::Kernel* kernel = ksim::Kernel::Create(ksim::Kernel::Options{}).release();
    ksim::thread::SetImage(kernel->CreateImage("kesmet-record-fuzz"));
    ksim::thread::SetIrql(ksim::kPassiveLevel);
    ksim::thread::SetProcess(kernel->SystemProcess());
    auto dongle = ksim::usbsim::testing::PlugLoopbackDongle(
        kernel, [kernel](const std::string& name, ksim::DriverInitialize entry) {
          ksim::NtStatus status = ksim::status::kSuccess;
          return kernel->LoadDriver(name, entry, &status);
        });
    if (dongle.pdo == nullptr) __builtin_trap();
    auto* made = new Device;
    made->kernel = kernel;
    made->executor = std::make_unique<pemk::testing::RecordExecutor>(
        dongle.pdo, [made](Bytes) { made->answers.Add(); });
    // A record that asks to be repeated is, once, as the sharing side
    // repeats it: its answer is then written into again.
    made->executor->RepeatUpTo(1);
    return made;
  }();
  return device;
}

// The target's one dongle lives for the process: a record that cycles its
// port would have it removed, as it should be, and leave the executor no
// device for the inputs after it. The control code is looked for in every
// word of the parameters, which covers both senders' layouts.
bool CyclesThePort(const IRP_SAVE& header) {
  if (header.MajorFunction != ksim::MajorFunction::kInternalDeviceControl) return false;
  uint32_t words[8];
  static_assert(sizeof(words) == sizeof(IRP_SAVE::Parameters));
  memcpy(words, header.Parameters, sizeof(words));
  for (uint32_t word : words) {
    if (word == ksim::usb::kIoctlInternalCyclePort) return true;
  }
  return false;
}

Bytes CancelNotice(uint32_t number) {
  IRP_SAVE header{};
  header.Flags = IRP_SAVE_X64;
  header.IrpNumber = number;
  header.Cancel = 1;
  header.Length = header.TotalLength = sizeof(header);
  Bytes record(sizeof(header));
  memcpy(record.data(), &header, sizeof(header));
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(IRP_SAVE)) return 0;
  Device* device = TheDevice();
  Bytes record(data, data + size);
  IRP_SAVE header;
  memcpy(&header, record.data(), sizeof(header));
  if (CyclesThePort(header)) return 0;
  // The service numbers its records itself and answers each; a cancel notice
  // and a record that asks for no answer have none to wait for.
  header.Cancel = 0;
  header.Flags &= static_cast<uint8_t>(~IRP_SAVE_NO_ANSWER);
  header.IrpNumber = static_cast<uint32_t>(device->submitted);
  memcpy(record.data(), &header, sizeof(header));
  const uint64_t seen = device->answers.Count();
  device->executor->Submit(record);
  ++device->submitted;
  auto idle = [device] { return device->executor->Running() == 0; };
  if (!device->answers.After(seen, idle, std::chrono::milliseconds(50))) {
    device->executor->Submit(CancelNotice(header.IrpNumber));
    if (!device->answers.After(seen, idle, std::chrono::seconds(10))) __builtin_trap();
  }
  return 0;
}
