#pragma once

// What the Win32 device and event calls of a user process (DeviceIo.h) go
// through to reach the kernel: the kernel host of the machine over its
// socket (HostLink.h, the default), or a kernel running inside the same
// process (unit tests install one). The calls above are the same for both.
//
// Handles are the kernel's handle values of this process; statuses are NT
// status codes. Every method may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/win32/DeviceNotices.h"

namespace platform::win32 {

class KernelLink {
 public:
  // The final status and information of a request, once.
  using Done = std::function<void(uint32_t status, uint64_t information)>;

  virtual ~KernelLink() = default;

  // Opens "\\.\X", "\\?\X" or a kernel object name; the NT status.
  virtual uint32_t Open(const std::u16string& path, uintptr_t* handle) = 0;
  // Closes a file (CLEANUP now, CLOSE once no request refers to it) or an
  // event; the NT status.
  virtual uint32_t Close(uintptr_t handle) = 0;
  // Starts a device control. The output bytes are in `output` before `done`
  // runs. `done` runs exactly once, before this returns when the request
  // finished at once (false) or later when the driver pended it (true): on
  // another thread, or inside AwaitCompletion. `key` names the request for
  // Cancel.
  virtual bool DeviceIoControl(uintptr_t handle, uint32_t code, const void* input,
                               uint32_t input_length, void* output, uint32_t output_length,
                               const void* key, Done done) = 0;
  // The same with the input in two parts, `head` then `body` (a request's
  // fields and a transfer's bytes), which reach the driver as one input. A
  // link that sends them as they lie does not join them first; this one
  // joins them and calls DeviceIoControl.
  virtual bool DeviceIoControlGathered(uintptr_t handle, uint32_t code, std::span<const uint8_t> head,
                                       std::span<const uint8_t> body, void* output, uint32_t output_length,
                                       const void* key, Done done);
  // Waits up to `timeout` for `finished` to hold, where `finished` turns
  // true in the `done` of a pended request; true once it holds. The caller
  // holds no lock that a `done` takes. A link whose completions come on a
  // socket reads it on this thread meanwhile (while no other thread does)
  // and runs the completions it reads here, so that a completion wakes this
  // thread and not a receiver that would have to wake it; this one only
  // looks at `finished`, and the caller waits its own way after.
  virtual bool AwaitCompletion(const std::function<bool()>& finished, std::chrono::milliseconds timeout) {
    (void)timeout;
    return finished();
  }
  // Cancels the handle's requests started with `key` (every one when null);
  // true when any was found.
  virtual bool Cancel(uintptr_t handle, const void* key) = 0;

  // Unnamed events the kernel may reference by handle. 0 on failure.
  virtual uintptr_t CreateEvent(bool manual_reset, bool initial_state) = 0;
  virtual bool SetEvent(uintptr_t handle) = 0;
  virtual bool ResetEvent(uintptr_t handle) = 0;
  enum class WaitResult { kSignalled, kTimeout, kFailed };
  // `timeout_ms` < 0: no time-out.
  virtual WaitResult Wait(uintptr_t handle, int64_t timeout_ms) = 0;

  // Notices of one interface class (every class and the tree's changes
  // when null) from now on; null when they cannot be had.
  virtual std::shared_ptr<DeviceNoticeQueue> RegisterDeviceNotification(
      const GuidBytes* interface_class) = 0;

  // A machine command (ksimctl's, or a device-node request of the
  // configuration manager and device installer): the NT status and the
  // answer's text.
  virtual uint32_t Machine(const std::string& command, std::string* text) = 0;
};

// The process's link: the one installed, else a HostLink to the machine's
// kernel host (made on first use).
KernelLink& CurrentKernelLink();
// Installs `link` for the whole process (null: back to the host link).
void InstallKernelLink(std::shared_ptr<KernelLink> link);

}  // namespace platform::win32
