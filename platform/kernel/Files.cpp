/*
 * Decides when a file object gets its CLOSE: after its cleanup, once no request on it is left.
 * FileRequestStarted and FileRequestDone move the count, and whichever comes second, the cleanup
 * or the end of the last request, sends the CLOSE. They share one mutex, and close_sent, set under
 * it, keeps the CLOSE to a single sending and turns later requests away.
 */
#include <mutex>

#include "platform/kernel/Io.h"
#include "platform/kernel/IoInternal.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/WorkerPool.h"

namespace ksim {
namespace internal {
namespace {

std::mutex& FilesMutex() {
  static std::mutex mutex;
  return mutex;
}

void SendClose(FileObject* file) {
  SendFileRequest(file, MajorFunction::kClose);
  // Comes after the CLOSE has returned, since that request still carries the file in its stack
  // location.
  Kernel::Current()->objects().Dereference(file);
}

}  // namespace

bool FileRequestStarted(FileObject* file) {
  std::lock_guard<std::mutex> lock(FilesMutex());
  if (file->internal.close_sent) return false;
  file->internal.requests++;
  return true;
}

void FileRequestDone(FileObject* file) {
  {
    std::lock_guard<std::mutex> lock(FilesMutex());
    file->internal.requests--;
    if (file->internal.requests > 0 || !file->internal.cleaned_up || file->internal.close_sent) {
      return;
    }
    file->internal.close_sent = true;
  }
  // Completion may run at DISPATCH_LEVEL: CLOSE goes out from a worker.
  Kernel::Current()->workers().Post([file] { SendClose(file); });
}

void FileCleanedUp(FileObject* file) {
  {
    std::lock_guard<std::mutex> lock(FilesMutex());
    file->internal.cleaned_up = true;
    // The last FileRequestDone then finds cleaned_up set and sends the CLOSE.
    if (file->internal.requests > 0) return;
    file->internal.close_sent = true;
  }
  SendClose(file);
}

NtStatus SendFileRequest(FileObject* file, uint8_t major) {
  Event event;
  ke::InitializeEvent(&event, EventType::kNotification, false);
  IoStatusBlock iosb{};
  DeviceObject* top = io::GetAttachedDevice(file->device_object);
  Irp* irp = io::BuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &event, &iosb);
  if (!irp) return status::kInsufficientResources;
  irp->requestor_mode = thread::CurrentProcess() && thread::CurrentProcess() !=
                                Kernel::Current()->SystemProcess()
                            ? ProcessorMode::kUser
                            : ProcessorMode::kKernel;
  io::GetNextIrpStackLocation(irp)->file_object = file;
  NtStatus result = io::CallDriver(top, irp);
  if (result == status::kPending) {
    // The event and the status block live in this stack frame, so a pending request must finish
    // before the return.
    ke::WaitForSingleObject(&event, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                            nullptr);
    result = iosb.status;
  }
  return result;
}

}  // namespace internal
}  // namespace ksim
