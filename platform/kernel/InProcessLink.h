#pragma once

// The Win32 device and event calls of a user-mode program reaching a kernel
// that runs in the same process (unit tests, the in-process benchmark): the
// calls act as one user process of that kernel. Install it with
// platform::win32::InstallKernelLink; the process dies with the link.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "platform/win32/KernelLink.h"

namespace ksim {

class ControlInput;
class Overlapped;
class UserProcess;

class InProcessLink : public platform::win32::KernelLink {
 public:
  explicit InProcessLink(std::shared_ptr<UserProcess> process);
  // Kills the process: requests still pending are cancelled, and their
  // results dropped.
  ~InProcessLink() override;

  uint32_t Open(const std::u16string& path, uintptr_t* handle) override;
  uint32_t Close(uintptr_t handle) override;
  bool DeviceIoControl(uintptr_t handle, uint32_t code, const void* input, uint32_t input_length,
                       void* output, uint32_t output_length, const void* key, Done done) override;
  // A device control whose output is not copied into a buffer of the
  // caller's: `done` gets it where the kernel holds it, on the completing
  // thread, valid only during the call (nothing when refused at once).
  // With `placed` (not empty) the input is already in its system buffer
  // and `input` is not read.
  using OutputDone = std::function<void(uint32_t status, uint64_t information, std::span<const uint8_t> output)>;
  bool DeviceIoControlHandingOutput(uintptr_t handle, uint32_t code, const void* input, uint32_t input_length,
                                    uint32_t output_length, const void* key, OutputDone done,
                                    ControlInput* placed = nullptr);
  bool Cancel(uintptr_t handle, const void* key) override;
  uintptr_t CreateEvent(bool manual_reset, bool initial_state) override;
  bool SetEvent(uintptr_t handle) override;
  bool ResetEvent(uintptr_t handle) override;
  WaitResult Wait(uintptr_t handle, int64_t timeout_ms) override;
  std::shared_ptr<platform::win32::DeviceNoticeQueue> RegisterDeviceNotification(
      const platform::win32::GuidBytes* interface_class) override;

  // Only the device-node commands (DeviceNodeCommands.h); kNotSupported
  // for the rest.
  uint32_t Machine(const std::string& command, std::string* text) override;

  UserProcess& process() { return *process_; }

 private:
  // Starts `request` (kept until done); true when it pended. `refused`
  // runs when the process refused it before any request was made.
  bool Start(uintptr_t handle, uint32_t code, const void* input, uint32_t input_length, void* output,
             uint32_t output_length, const void* key, std::shared_ptr<Overlapped> request,
             const std::function<void(uint32_t status)>& refused, ControlInput* placed = nullptr);

  std::shared_ptr<UserProcess> process_;
  std::mutex mutex_;
  // Requests started here, until they are done (dropped at the next start).
  std::list<std::shared_ptr<Overlapped>> requests_;
  std::map<const void*, Overlapped*> by_key_;
};

}  // namespace ksim
