/*
 * Implements a small control driver that serves one named device and notes the requests it sees in
 * a fixed-size global journal. DriverEntry creates the device, prepares its extension and installs
 * the dispatch routines; DispatchControl then chooses an action by control code. Codes that pend
 * park their IRP on the extension's list, under the extension's spin lock, until CancelPending or
 * DispatchCleanup takes it off and completes it. Journal slots are handed out by an interlocked
 * counter, and tests read them back through JournalSize and JournalAt.
 */
#include "platform/kernel/testing/ToyControlDriver.h"

#include <cstring>

#include "platform/kernel/Answers.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/List.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Seh.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/Mdl.h"

namespace ksim {
namespace toy {
namespace {

constexpr uint32_t kTag = MakeTag("Toy ");
constexpr int kJournalCapacity = 64;

JournalEntry g_journal[kJournalCapacity];
int32_t g_journal_size = 0;
SpinLock g_kept_lock;

// Per-device state, allocated with the device because DriverEntry passes its size to CreateDevice.
// The lock guards `pending`, which links IRPs through their own list_entry, so an IRP can sit on
// only one such list at a time.
struct Extension {
  SpinLock lock;
  ListEntry pending;
};

// The interlocked increment gives each caller its own slot, even when routines run at once on
// several processors. The counter keeps rising past the capacity while the extra entries are
// dropped: the 65th call gets index 64 and stores nothing.
void Record(uint8_t major, uint32_t code, uint16_t count = 0) {
  int32_t index = InterlockedIncrement(&g_journal_size) - 1;
  if (index < kJournalCapacity) {
    g_journal[index] = JournalEntry{major, ke::GetCurrentIrql(), count, code};
  }
}

Extension* ExtensionOf(DeviceObject* device) {
  return static_cast<Extension*>(device->device_extension);
}

void CancelPending(DeviceObject* device, Irp* irp) {
  // Recorded before the cancel spin lock is released, so the entry shows the IRQL at which the
  // cancel routine was entered.
  Record(MajorFunction::kDeviceControl, kJournalCancel);
  // A cancel routine is entered with the cancel spin lock held and must release it itself,
  // restoring the IRQL saved in the IRP.
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  Extension* extension = ExtensionOf(device);
  Irql irql = ke::AcquireSpinLockRaiseToDpc(&extension->lock);
  RemoveEntryList(&irp->list_entry);
  ke::ReleaseSpinLock(&extension->lock, irql);
  CompleteWith(irp, status::kCancelled, 0);
}

// Queues the IRP, marks it and sets its cancel routine in one hold of the extension lock, so
// DispatchCleanup cannot take it off the list half prepared. Once the lock is dropped another
// thread may complete the IRP, which is why nothing here touches it afterwards.
NtStatus Pend(DeviceObject* device, Irp* irp, bool cancellable) {
  Extension* extension = ExtensionOf(device);
  Irql irql = ke::AcquireSpinLockRaiseToDpc(&extension->lock);
  InsertTailList(&extension->pending, &irp->list_entry);
  io::MarkIrpPending(irp);
  if (cancellable) io::SetCancelRoutine(irp, &CancelPending);
  ke::ReleaseSpinLock(&extension->lock, irql);
  return status::kPending;
}

NtStatus SumNeither(Irp* irp, IoStackLocation* stack) {
  auto& parameters = stack->parameters.device_io_control;
  const uint8_t* input = static_cast<const uint8_t*>(parameters.type3_input_buffer);
  // With the "neither" method both pointers are the caller's own addresses. A probe or copy that
  // faults raises an exception, which the handler below turns into the request's completion
  // status.
  KSIM_TRY {
    ProbeForRead(input, parameters.input_buffer_length, 1);
    ProbeForWrite(irp->user_buffer, parameters.output_buffer_length, 1);
    if (parameters.input_buffer_length < 4 || parameters.output_buffer_length < 4) {
      // Four bytes are needed on each side: the count on the way in and the sum on the way out.
      // Input 02 00 00 00 05 07 gives count 2 and sum 12.
      return CompleteWith(irp, status::kBufferTooSmall, 0);
    }
    uint32_t count = 0;
    uint32_t sum = 0;
    memcpy(&count, input, 4);
    for (uint32_t i = 0; i < count; ++i) sum += input[4 + i];
    memcpy(irp->user_buffer, &sum, 4);
  } KSIM_EXCEPT(code) {
    return CompleteWith(irp, code, 0);
  } KSIM_END_TRY
  return CompleteWith(irp, status::kSuccess, 4);
}

NtStatus FillDirect(Irp* irp, IoStackLocation* stack) {
  auto& parameters = stack->parameters.device_io_control;
  uint32_t count = 0;
  // Input shorter than four bytes leaves the count at 0, so the request then succeeds with nothing
  // filled, provided it has an MDL.
  if (parameters.input_buffer_length >= 4) memcpy(&count, irp->system_buffer, 4);
  // A count above the output length is refused rather than clamped: 16 against an 8-byte output
  // fails and writes nothing.
  if (!irp->mdl_address || count > parameters.output_buffer_length) {
    return CompleteWith(irp, status::kInvalidParameter, 0);
  }
  auto* output = static_cast<uint8_t*>(mm::GetSystemAddressForMdlSafe(irp->mdl_address, 0));
  memset(output, 0xA5, count);
  return CompleteWith(irp, status::kSuccess, count);
}

void IgnoreDpc(Dpc*, void*, void*, void*) {}

NtStatus FreeLiveTimer(Irp* irp) {
  struct Block {
    Timer timer;
    Dpc dpc;
  };
  auto* block = static_cast<Block*>(ex::AllocatePool(PoolType::kNonPaged, sizeof(Block), kTag));
  ke::InitializeTimer(&block->timer);
  ke::InitializeDpc(&block->dpc, &IgnoreDpc, nullptr);
  ke::SetTimer(&block->timer, -10000LL * 10000, &block->dpc);
  ex::FreePoolWithTag(block, kTag);
  return CompleteWith(irp, status::kSuccess, 0);
}

// The code is journalled before the switch, so a code that ends up refused as an invalid request
// still leaves an entry.
NtStatus DispatchControl(DeviceObject* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  auto& parameters = stack->parameters.device_io_control;
  Record(MajorFunction::kDeviceControl, parameters.io_control_code);
  switch (parameters.io_control_code) {
    case kIoctlTransform: {
      auto* buffer = static_cast<uint8_t*>(irp->system_buffer);
      // Buffered requests share one system buffer for input and output, so the bytes are changed
      // in place. The output must be at least as long as the input, since the whole input length
      // is reported back.
      if (parameters.output_buffer_length < parameters.input_buffer_length) {
        return CompleteWith(irp, status::kBufferTooSmall, 0);
      }
      for (uint32_t i = 0; i < parameters.input_buffer_length; ++i) buffer[i] ^= 0x5A;
      return CompleteWith(irp, status::kSuccess, parameters.input_buffer_length);
    }
    case kIoctlSumNeither:
      return SumNeither(irp, stack);
    case kIoctlFillDirect:
      return FillDirect(irp, stack);
    case kIoctlPend:
      return Pend(device, irp, true);
    case kIoctlPendUntilCleanup:
      return Pend(device, irp, false);
    case kIoctlCompleteThenPend:
      // The mark has to come before the completion, because the IRP no longer belongs to the
      // driver once it is completed.
      io::MarkIrpPending(irp);
      CompleteWith(irp, status::kSuccess, 0);
      return status::kPending;
    case kIoctlCompleteTwice:
      CompleteWith(irp, status::kSuccess, 0);
      return CompleteWith(irp, status::kSuccess, 0);
    case kIoctlWaitAtDispatch: {
      Event event;
      ke::InitializeEvent(&event, EventType::kNotification, false);
      Irql irql = ke::RaiseIrqlToDpcLevel();
      int64_t timeout = -10000LL * 1000;
      ke::WaitForSingleObject(&event, WaitReason::kExecutive, ProcessorMode::kKernel, false,
                              &timeout);
      ke::LowerIrql(irql);
      return CompleteWith(irp, status::kSuccess, 0);
    }
    case kIoctlKeepSpinLock:
      ke::AcquireSpinLockRaiseToDpc(&g_kept_lock);
      return CompleteWith(irp, status::kSuccess, 0);
    case kIoctlFreeLiveTimer:
      return FreeLiveTimer(irp);
    case kIoctlPendUnmarked:
      CompleteWith(irp, status::kSuccess, 0);
      return status::kPending;
    case kIoctlLeakPool:
      ex::AllocatePool(PoolType::kNonPaged, 48, MakeTag("Leak"));
      return CompleteWith(irp, status::kSuccess, 0);
    default:
      return CompleteWith(irp, status::kInvalidDeviceRequest, 0);
  }
}

// Serves both create and close; the major code is taken from the stack location so that the
// journal can tell them apart.
NtStatus DispatchCreateClose(DeviceObject*, Irp* irp) {
  Record(io::GetCurrentIrpStackLocation(irp)->major_function, 0);
  return CompleteWith(irp, status::kSuccess, 0);
}

// Finishes every request of the file being cleaned up, cancellable or not.
NtStatus DispatchCleanup(DeviceObject* device, Irp* irp) {
  FileObject* file = io::GetCurrentIrpStackLocation(irp)->file_object;
  Extension* extension = ExtensionOf(device);
  // Matching IRPs are moved to this local list first, so they can be completed after both spin
  // locks are released.
  ListEntry finished;
  InitializeListHead(&finished);
  Irql cancel_irql = 0;
  // The cancel lock is taken outside the extension lock and released after it, so each release
  // restores the IRQL its own acquire saved.
  io::AcquireCancelSpinLock(&cancel_irql);
  Irql irql = ke::AcquireSpinLockRaiseToDpc(&extension->lock);
  for (ListEntry* entry = extension->pending.flink; entry != &extension->pending;) {
    // Read before the entry moves, because InsertTailList rewrites its links and the walk would
    // otherwise continue on the local list.
    ListEntry* next = entry->flink;
    Irp* pending = ContainingRecord<Irp>(entry, offsetof(Irp, list_entry));
    if (io::GetCurrentIrpStackLocation(pending)->file_object == file) {
      // With the routine cleared under the cancel lock, a later cancel finds nothing to call on
      // this IRP.
      io::SetCancelRoutine(pending, nullptr);
      RemoveEntryList(entry);
      InsertTailList(&finished, entry);
    }
    entry = next;
  }
  ke::ReleaseSpinLock(&extension->lock, irql);
  io::ReleaseCancelSpinLock(cancel_irql);
  uint16_t count = 0;
  while (!IsListEmpty(&finished)) {
    Irp* pending = ContainingRecord<Irp>(RemoveHeadList(&finished), offsetof(Irp, list_entry));
    CompleteWith(pending, status::kCancelled, 0);
    count++;
  }
  // Recorded after the loop because the entry carries the number of requests finished; it
  // therefore follows those completions in the journal.
  Record(MajorFunction::kCleanup, 0, count);
  return CompleteWith(irp, status::kSuccess, 0);
}

void Unload(DriverObject* driver) {
  UnicodeString link = MakeUnicodeString(u"\\DosDevices\\KsimToy");
  // The link goes first, so the name does not outlive the device it points to.
  io::DeleteSymbolicLink(&link);
  if (driver->device_object) io::DeleteDevice(driver->device_object);
}

}  // namespace

// Only the counter is reset. Old entries stay in the array until they are overwritten, but
// JournalSize no longer counts them.
void ClearJournal() { InterlockedExchange(&g_journal_size, 0); }

// The counter can exceed the array, so it is clamped: after 70 records this returns 64.
int JournalSize() {
  int32_t size = g_journal_size;
  return size < kJournalCapacity ? size : kJournalCapacity;
}

// The index is not checked; callers keep it from 0 to JournalSize() - 1.
JournalEntry JournalAt(int index) { return g_journal[index]; }

NtStatus DriverEntry(DriverObject* driver, const UnicodeString*) {
  UnicodeString name = MakeUnicodeString(u"\\Device\\KsimToy");
  UnicodeString link = MakeUnicodeString(u"\\DosDevices\\KsimToy");
  DeviceObject* device = nullptr;
  NtStatus status = io::CreateDevice(driver, sizeof(Extension), &name, kDeviceType,
                                     DeviceCharacteristics::kSecureOpen, false, &device);
  if (!NtSuccess(status)) return status;
  Extension* extension = ExtensionOf(device);
  // The lock and list are set up before the dispatch routines are installed, since pending and
  // clean-up rely on both.
  ke::InitializeSpinLock(&extension->lock);
  InitializeListHead(&extension->pending);
  status = io::CreateSymbolicLink(&link, &name);
  if (!NtSuccess(status)) {
    // Undoes the creation, so a failed start leaves no device behind.
    io::DeleteDevice(device);
    return status;
  }
  driver->major_function[MajorFunction::kCreate] = &DispatchCreateClose;
  driver->major_function[MajorFunction::kClose] = &DispatchCreateClose;
  driver->major_function[MajorFunction::kCleanup] = &DispatchCleanup;
  driver->major_function[MajorFunction::kDeviceControl] = &DispatchControl;
  driver->driver_unload = &Unload;
  device->flags |= DeviceFlags::kBufferedIo;
  // In the Windows driver model a device refuses opens while this flag is set, so it is cleared
  // last, once everything is in place.
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

}  // namespace toy
}  // namespace ksim
