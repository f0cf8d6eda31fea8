/*
 * Turns the Win32-shaped calls of a program into calls on one UserProcess, converting handles,
 * paths and statuses on the way. Both forms of device control wrap the caller's callback in an
 * Overlapped and go through Start, which keeps it in requests_ and, when a key was given, in
 * by_key_ so that Cancel can find it. Finished requests are swept out at the next start. One mutex
 * guards the list and the map.
 */
#include "platform/kernel/InProcessLink.h"

#include <chrono>
#include <cstring>

#include "platform/kernel/DeviceNodeCommands.h"
#include "platform/kernel/DeviceNotices.h"

#include "platform/kernel/Status.h"
#include "platform/kernel/UserProcess.h"
#include "platform/text/Unicode.h"

namespace ksim {
namespace {

// The kernel's queue of the process, seen through the Win32 shape.
class KernelNotices : public platform::win32::DeviceNoticeQueue {
 public:
  explicit KernelNotices(std::shared_ptr<ksim::DeviceNoticeQueue> queue)
      : queue_(std::move(queue)) {}

  std::optional<platform::win32::DeviceNotice> Next(std::chrono::milliseconds timeout) override {
    std::optional<ksim::DeviceNotice> notice = queue_->Next(timeout);
    // An empty result is passed on as it is, so the caller sees the end of the wait and not a
    // blank notice.
    if (!notice) return std::nullopt;
    platform::win32::DeviceNotice seen{notice->event, {}, notice->name};
    memcpy(seen.interface_class.data(), &notice->interface_class, seen.interface_class.size());
    return seen;
  }

 private:
  std::shared_ptr<ksim::DeviceNoticeQueue> queue_;
};

}  // namespace

InProcessLink::InProcessLink(std::shared_ptr<UserProcess> process)
    : process_(std::move(process)) {}

// Members are destroyed after this body, so requests_ still holds each Overlapped while Kill
// cancels what is pending.
InProcessLink::~InProcessLink() { process_->Kill(); }

uint32_t InProcessLink::Open(const std::u16string& path, uintptr_t* handle) {
  // The handle is stored whatever the status, so it is null after a failure unless the process set
  // it.
  Handle opened = nullptr;
  NtStatus result = process_->Open(platform::text::Utf16ToUtf8(path), &opened);
  *handle = reinterpret_cast<uintptr_t>(opened);
  return ToU32(result);
}

uint32_t InProcessLink::Close(uintptr_t handle) {
  return ToU32(process_->Close(reinterpret_cast<Handle>(handle)));
}

bool InProcessLink::DeviceIoControl(uintptr_t handle, uint32_t code, const void* input,
                                    uint32_t input_length, void* output, uint32_t output_length,
                                    const void* key, Done done) {
  auto request = std::make_shared<Overlapped>(
      [done](NtStatus result, uint64_t information) { done(ToU32(result), information); });
  return Start(handle, code, input, input_length, output, output_length, key, std::move(request),
               [&done](uint32_t status) { done(status, 0); });
}

bool InProcessLink::DeviceIoControlHandingOutput(uintptr_t handle, uint32_t code, const void* input,
                                                 uint32_t input_length, uint32_t output_length, const void* key,
                                                 OutputDone done, ControlInput* placed) {
  // The first callback gets the output as a span; the plain one stays empty, and no output buffer
  // goes down to the process.
  auto request = std::make_shared<Overlapped>(
      [done](NtStatus result, uint64_t information, std::span<const uint8_t> output) {
        done(ToU32(result), information, output);
      },
      Overlapped::OnDone{});
  return Start(handle, code, input, input_length, nullptr, output_length, key, std::move(request),
               [&done](uint32_t status) { done(status, 0, {}); }, placed);
}

bool InProcessLink::Start(uintptr_t handle, uint32_t code, const void* input, uint32_t input_length, void* output,
                          uint32_t output_length, const void* key, std::shared_ptr<Overlapped> request,
                          const std::function<void(uint32_t status)>& refused, ControlInput* placed) {
  // The call keeps its own reference: once the request is done, the next
  // call on another thread may drop it from the list while this one still
  // looks at it.
  Overlapped* overlapped = request.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are matched by pointer, not by key: a key used again already points to the newer
    // request, which must stay. Without this sweep the bare pointers in by_key_ would dangle once
    // the list lets go.
    std::erase_if(requests_, [this](const std::shared_ptr<Overlapped>& kept) {
      if (!kept->done()) return false;
      std::erase_if(by_key_, [&](const auto& entry) { return entry.second == kept.get(); });
      return true;
    });
    // Entered before the call goes out, so that a Cancel from another thread can find a request
    // that pends at once.
    if (key) by_key_[key] = overlapped;
    requests_.push_back(request);
  }
  // Runs without the mutex: the request may finish inside this call, and a callback that starts
  // another one would need the same mutex.
  NtStatus result =
      placed ? process_->DeviceIoControl(reinterpret_cast<Handle>(handle), placed, output, nullptr, overlapped)
             : process_->DeviceIoControl(reinterpret_cast<Handle>(handle), code, input, input_length, output,
                                         output_length, nullptr, overlapped);
  // False covers two endings: the request was made and is already done, or it was refused, and
  // then the refused callback reports the status.
  if (result == status::kPending) return true;
  // Refused before any request was made: nothing filled the overlapped.
  if (!overlapped->done()) refused(ToU32(result));
  return false;
}

bool InProcessLink::Cancel(uintptr_t handle, const void* key) {
  Overlapped* overlapped = nullptr;
  // An unknown key, such as one whose request was already swept out, gives false without reaching
  // the process; without a key the process gets a null overlapped.
  if (key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return false;
    overlapped = it->second;
  }
  return process_->CancelIoEx(reinterpret_cast<Handle>(handle), overlapped);
}

uintptr_t InProcessLink::CreateEvent(bool manual_reset, bool initial_state) {
  return reinterpret_cast<uintptr_t>(process_->CreateEvent(manual_reset, initial_state));
}

bool InProcessLink::SetEvent(uintptr_t handle) {
  return process_->SetEvent(reinterpret_cast<Handle>(handle));
}

bool InProcessLink::ResetEvent(uintptr_t handle) {
  return process_->ResetEvent(reinterpret_cast<Handle>(handle));
}

std::shared_ptr<platform::win32::DeviceNoticeQueue> InProcessLink::RegisterDeviceNotification(
    const platform::win32::GuidBytes* interface_class) {
  Guid guid{};
  static_assert(sizeof(guid) == sizeof(platform::win32::GuidBytes));
  // The bytes are copied as they lie, which needs the equal sizes asserted above. Without a class
  // the process gets null, not the zeroed guid.
  if (interface_class) memcpy(&guid, interface_class->data(), sizeof(guid));
  return std::make_shared<KernelNotices>(
      process_->RegisterDeviceNotification(interface_class ? &guid : nullptr));
}

uint32_t InProcessLink::Machine(const std::string& command, std::string* text) {
  if (!IsDeviceNodeCommand(command)) return static_cast<uint32_t>(status::kNotSupported);
  return RunDeviceNodeCommand(process_->kernel(), command, text);
}

// A negative time-out repeats waits of 60000 ms until the event is signalled; 250 waits once for
// 250 ms, and 0 looks once, as the loop body runs before its test.
platform::win32::KernelLink::WaitResult InProcessLink::Wait(uintptr_t handle, int64_t timeout_ms) {
  // A wait without time-out is a run of long ones.
  const auto step = std::chrono::milliseconds(timeout_ms < 0 ? 60000 : timeout_ms);
  do {
    if (process_->WaitEvent(reinterpret_cast<Handle>(handle), step)) return WaitResult::kSignalled;
  } while (timeout_ms < 0);
  return WaitResult::kTimeout;
}

}  // namespace ksim
