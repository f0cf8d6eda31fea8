/*
 * Runs driver routines away from their caller, by way of the kernel's worker pool. Queueing a work
 * item posts a job that calls the routine as the image that allocated the item; once that job has
 * cleared the queued flag, the item can be queued again or freed. A system thread gets a thread of
 * its own and an object whose header is signalled when its routine returns or ends itself early.
 * Each item and thread is charged to the current image, and the charge is taken back by
 * FreeWorkItem or the thread's epilogue.
 */
#include "platform/kernel/Work.h"

#include <csetjmp>

#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Verifier.h"
#include "platform/kernel/WorkerPool.h"
#include "platform/thread/ThreadName.h"

namespace ksim {

struct IoWorkItem {
  DeviceObject* device;
  // Fixed at allocation: the routine runs as this image and the charge goes back to it, whichever
  // image queues or frees the item.
  Image* image;
  bool queued;
};

namespace {

// A system thread object: a dispatcher header (signalled when the routine
// has returned) so that drivers can wait for it.
struct ThreadObject {
  DispatcherHeader header;
};

// Points into the stack of the running system thread; null on other threads, which is how
// TerminateSystemThread tells them apart.
thread_local sigjmp_buf* t_thread_exit = nullptr;

}  // namespace

namespace io {

IoWorkItem* AllocateWorkItem(DeviceObject* device) {
  auto* item = new IoWorkItem{device, thread::CurrentImage(), false};
  Charge(item->image, Holding::kWorkItem, 1);
  return item;
}

void FreeWorkItem(IoWorkItem* item) {
  if (item->queued) {
    // The item stays allocated and charged, since the posted job still holds its pointer.
    verifier::Report(Check::kObject, "work item %p freed while queued", (void*)item);
    return;
  }
  Charge(item->image, Holding::kWorkItem, -1);
  delete item;
}

void QueueWorkItem(IoWorkItem* item, IoWorkItemRoutine routine, int32_t, void* context) {
  Kernel* kernel = Kernel::Current();
  if (item->queued) {
    verifier::Report(Check::kObject, "work item %p queued twice", (void*)item);
    return;
  }
  item->queued = true;
  DeviceObject* device = item->device;
  kernel->objects().Reference(device);
  kernel->workers().Post([kernel, item, device, routine, context] {
    Image* image = item->image;
    // Cleared before the routine runs, so that the routine may free or requeue its own item. From
    // here on the job uses only its copies of image and device.
    item->queued = false;
    {
      DriverCall call(image, kPassiveLevel, kernel->SystemProcess(), "work item routine");
      routine(device, context);
    }
    kernel->objects().Dereference(device);
  });
}

}  // namespace io

namespace ps {

NtStatus CreateSystemThread(Handle* thread_handle, uint32_t, const ObjectAttributes*, Handle,
                            void*, KStartRoutine routine, void* context) {
  Kernel* kernel = Kernel::Current();
  auto* object = static_cast<ThreadObject*>(
      kernel->objects().Create(ObjectKind::kThread, sizeof(ThreadObject), nullptr));
  if (!object) return status::kInsufficientResources;
  object->header.type = DispatcherType::kThread;
  Image* image = thread::CurrentImage();
  Charge(image, Holding::kThread, 1);
  // The handle holds the creation reference; the running thread its own.
  kernel->objects().Reference(object);
  *thread_handle = kernel->objects().kernel_handles().Insert(object, image);
  kernel->workers().StartThread(
      [kernel, image, routine, context] {
        platform::thread::SetThreadName("ksim-system-thread");
        sigjmp_buf exit_point;
        if (sigsetjmp(exit_point, 0) == 0) {
          t_thread_exit = &exit_point;
          DriverCall call(image, kPassiveLevel, kernel->SystemProcess(), "system thread");
          routine(context);
        }
        // A plain return and the jump from TerminateSystemThread both arrive here, so the thread's
        // state is reset either way before the epilogue.
        t_thread_exit = nullptr;
        thread::SetIrql(kPassiveLevel);
        thread::SetImage(nullptr);
      },
      [kernel, object, image] {
        // Skipped for a thread that the pool has left behind.
        Charge(image, Holding::kThread, -1);
        kernel->Signal(&object->header, 1);
        kernel->objects().Dereference(object);
      });
  return status::kSuccess;
}

void TerminateSystemThread(NtStatus) {
  if (!t_thread_exit) {
    verifier::Report(Check::kObject, "PsTerminateSystemThread outside a system thread");
    abort();
  }
  siglongjmp(*t_thread_exit, 1);
}

// Null outputs are skipped, and the service pack string is left untouched.
bool GetVersion(uint32_t* major, uint32_t* minor, uint32_t* build, UnicodeString*) {
  const Kernel::Options& options = Kernel::Current()->options();
  if (major) *major = options.os_major;
  if (minor) *minor = options.os_minor;
  if (build) *build = options.os_build;
  return false;
}

}  // namespace ps
}  // namespace ksim
