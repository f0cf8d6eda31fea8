#pragma once

// Work items (io::) and system threads (ps::), both at PASSIVE_LEVEL.

#include <cstdint>

#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace ksim {

struct IoWorkItem;
using IoWorkItemRoutine = void (*)(DeviceObject* device, void* context);
using KStartRoutine = void (*)(void* context);

// WORK_QUEUE_TYPE.
struct WorkQueueType {
  enum : int32_t { kCritical = 0, kDelayed = 1 };
};

namespace io {

IoWorkItem* AllocateWorkItem(DeviceObject* device);
void FreeWorkItem(IoWorkItem* item);
// The queued item holds a reference on its device until its routine returns.
void QueueWorkItem(IoWorkItem* item, IoWorkItemRoutine routine, int32_t queue_type,
                   void* context);

}  // namespace io

namespace ps {

// PsCreateSystemThread: `thread_handle` receives a kernel handle (close it
// with zw::Close). The thread is charged to the current image until its
// routine returns.
NtStatus CreateSystemThread(Handle* thread_handle, uint32_t access,
                            const ObjectAttributes* attributes, Handle process, void* client_id,
                            KStartRoutine routine, void* context);
// Ends the calling system thread (never returns).
[[noreturn]] void TerminateSystemThread(NtStatus exit_status);
// PsGetVersion. Returns true for a checked build (never).
bool GetVersion(uint32_t* major, uint32_t* minor, uint32_t* build, UnicodeString* csd);

}  // namespace ps
}  // namespace ksim
