#pragma once

// An in-process stand-in for a user-mode process: its own handle table and
// user address ranges, device opens, device I/O control with the three
// buffering methods (synchronous or overlapped), cancellation, close (CLEANUP
// then CLOSE) and death. The calling thread acts as the process's thread
// while it is inside the kernel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/kernel/Irp.h"
#include "platform/kernel/DeviceNotices.h"
#include "platform/kernel/Types.h"

namespace ksim {

class Kernel;
class Process;
class UserProcess;

// The OVERLAPPED of one request: filled when the request completes.
class Overlapped {
 public:
  // `on_done` (optional) runs once the request is done, on the completing
  // thread, after the results are stored.
  using OnDone = std::function<void(NtStatus status, uint64_t information)>;
  // For a request made without a buffer of the caller's for its output:
  // runs before `on_done`, on the completing thread, with the output where
  // the kernel holds it (what a caller's buffer would have got), valid
  // only during the call.
  using OnOutput = std::function<void(NtStatus status, uint64_t information, std::span<const uint8_t> output)>;
  Overlapped() = default;
  explicit Overlapped(OnDone on_done) : on_done_(std::move(on_done)) {}
  Overlapped(OnOutput on_output, OnDone on_done)
      : on_done_(std::move(on_done)), on_output_(std::move(on_output)) {}

  // Real time: the completion comes from another thread (a DPC, a worker,
  // a test advancing the manual clock).
  bool Wait(std::chrono::milliseconds timeout);
  bool done();
  NtStatus status();
  uint64_t information();

 private:
  friend class UserRequest;
  void Fill(NtStatus status, uint64_t information);

  std::mutex mutex_;
  std::condition_variable cv_;
  // Read without the lock by a waiter that looks before it sleeps.
  std::atomic<bool> done_{false};
  NtStatus status_ = status::kPending;
  uint64_t information_ = 0;
  OnDone on_done_;
  OnOutput on_output_;
};

// Pages the caller's bytes are copied into for the kernel to see: the
// data ends right before a guard page, and the range is registered as the
// process's user memory.
class Shadow {
 public:
  Shadow(std::shared_ptr<Process> process, const void* bytes, uint32_t length);
  ~Shadow();
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;

  uint8_t* data() const { return data_; }
  std::shared_ptr<Process> owner() const { return process_; }
  uint32_t length() const { return length_; }

 private:
  std::shared_ptr<Process> process_;
  uint8_t* mapping_ = nullptr;
  size_t mapping_length_ = 0;
  uint8_t* data_ = nullptr;
  uint32_t length_;
};

// A device control's system buffer made before its input arrives, for a
// caller that writes the input straight into it (the kernel host reads it
// from its socket there) where the kernel would copy it over from a buffer
// of the caller's; past the input it holds what the kernel's own holds.
// Empty for the neither method, for nothing to carry, or when the pool has
// no room: the input then goes the usual way.
class ControlInput {
 public:
  ControlInput(uint32_t code, uint32_t input_length, uint32_t output_length);
  ~ControlInput();
  ControlInput(const ControlInput&) = delete;
  ControlInput& operator=(const ControlInput&) = delete;

  // Where the input goes (empty when there is no buffer).
  std::span<uint8_t> input() const { return {buffer_, buffer_ ? input_length_ : 0}; }
  uint32_t code() const { return code_; }
  uint32_t output_length() const { return output_length_; }
  // The request takes the buffer over.
  void* Take();

 private:
  uint32_t code_;
  uint32_t input_length_;
  uint32_t output_length_;
  uint8_t* buffer_;
};

// One device I/O control in flight for a user process.
class UserRequest {
 public:
  UserRequest(std::shared_ptr<UserProcess> process, uint32_t code, void* caller_output,
              uint32_t output_length, Overlapped* overlapped);
  ~UserRequest();

  // Completion reached the top: copy back (unless the process died), fill
  // the results and wake the caller. Any thread, IRQL <= DISPATCH_LEVEL.
  void OnCompleted(Irp* irp);
  // Waits for completion (synchronous callers).
  void Wait(NtStatus* status, uint64_t* information);

  Irp* irp = nullptr;
  FileObject* file = nullptr;
  // Keeps the request alive while its IRP is in flight.
  std::shared_ptr<UserRequest> self;
  std::unique_ptr<Shadow> input_shadow;
  std::unique_ptr<Shadow> output_shadow;

 private:
  std::weak_ptr<UserProcess> process_;
  uint32_t code_;
  void* caller_output_;
  uint32_t output_length_;
  Overlapped* overlapped_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Read without the lock by a waiter that looks before it sleeps.
  std::atomic<bool> done_{false};
  NtStatus status_ = status::kPending;
  uint64_t information_ = 0;
};

class UserProcess : public std::enable_shared_from_this<UserProcess> {
 public:
  static std::shared_ptr<UserProcess> Create(Kernel* kernel, const std::string& name);
  ~UserProcess();

  // Opens "\\.\X", "\\?\X" or any kernel object name ("\Device\X").
  NtStatus Open(const std::string& path, Handle* handle);
  // Without `overlapped`: returns the final status once the request is done.
  // With it: kPending when the driver pended the request (the overlapped is
  // filled later), else the final status. `information` may be null.
  NtStatus DeviceIoControl(Handle handle, uint32_t code, const void* input, uint32_t input_length,
                           void* output, uint32_t output_length, uint64_t* information,
                           Overlapped* overlapped);
  // The same with the input already in a system buffer (`input`, not
  // empty, its bytes written whole); the request takes the buffer over.
  NtStatus DeviceIoControl(Handle handle, ControlInput* input, void* output, uint64_t* information,
                           Overlapped* overlapped);
  // Cancels the handle's requests started with `overlapped` (all of them
  // when null). True when any request was found.
  bool CancelIoEx(Handle handle, Overlapped* overlapped);
  // At the last handle of a file: CLEANUP now, CLOSE once no request
  // refers to the file.
  NtStatus Close(Handle handle);
  // Dies: cancels every request, closes every handle, loses the views of
  // pool mapped into it; later completions are dropped, one being handed
  // over is waited for (its owner may free the overlapped afterwards).
  void Kill();

  // RegisterDeviceNotification: notices of the interface class (every class
  // and the tree changes when null) while the queue is held.
  std::shared_ptr<DeviceNoticeQueue> RegisterDeviceNotification(const Guid* interface_class);

  // Unnamed events (CreateEvent): handles a driver may reference.
  Handle CreateEvent(bool manual_reset, bool initial_state);
  // An eventfd another process made (the kernel host's clients): the
  // handle takes `fd` over; null (and `fd` still the caller's) on failure.
  Handle AdoptEvent(int fd, bool manual_reset);
  bool SetEvent(Handle handle);
  bool ResetEvent(Handle handle);
  // True when signalled within `timeout` (real time).
  bool WaitEvent(Handle handle, std::chrono::milliseconds timeout);
  bool dead();

  Process* process() { return process_.get(); }
  Kernel* kernel() { return kernel_; }

 private:
  friend class UserRequest;
  UserProcess(Kernel* kernel, const std::string& name);
  // Either form of DeviceIoControl: `placed` (when set) brings the system
  // buffer with the input in it.
  NtStatus StartControl(Handle handle, uint32_t code, const void* input, uint32_t input_length, void* output,
                        uint32_t output_length, uint64_t* information, Overlapped* overlapped,
                        ControlInput* placed);
  void Forget(UserRequest* request);
  // A completion handed over while alive (true) counts until EndHandOver.
  bool BeginHandOver();
  void EndHandOver();

  Kernel* kernel_;
  std::shared_ptr<Process> process_;
  std::mutex mutex_;
  bool dead_ = false;
  int handing_over_ = 0;
  std::condition_variable handed_over_;
  struct Pending {
    std::shared_ptr<UserRequest> request;
    Overlapped* overlapped;
  };
  std::list<Pending> pending_;
};

}  // namespace ksim
