/*
 * Manages device objects and their stacks, and the life of an IRP from allocation to retirement.
 * CallDriver moves a request down one stack location and calls the dispatch routine there;
 * CompleteRequest walks it back up through the completion routines, and FinishAtTop settles it by
 * its origin. A retired IRP changes its type and goes into quarantine, so that a late use can be
 * reported. Completion may run on another thread while a dispatch is still returning, so the
 * fields both look at are accessed atomically, and a serial number tells one use of an IRP from
 * the next.
 */
#include "platform/kernel/Io.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel/Image.h"
#include "platform/kernel/IoInternal.h"
#include "platform/kernel/IrpTracker.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace {

constexpr uint32_t kSystemBufferTag = MakeTag("Ksys");

// Numbers uses, not memory blocks: NewIrp and ReuseIrp both take the next value, which lets
// CallDriver notice that a request was reused under it.
std::atomic<uint64_t> g_irp_serial{1};
SpinLock g_cancel_lock{};

IrpTracker& Tracker() { return Kernel::Current()->irps(); }

Image* ImageOf(DeviceObject* device) {
  return device && device->driver_object ? device->driver_object->internal.image : nullptr;
}

// Location 3 gives 8; the zero outside 1 to 63 keeps the shift within the 64-bit word.
uint64_t Bit(int location) { return location > 0 && location < 64 ? uint64_t{1} << location : 0; }

// Atomic, as CallDriver reads it while a completion on another thread may
// retire or reuse the request.
bool Live(const Irp* irp) { return __atomic_load_n(&irp->type, __ATOMIC_SEQ_CST) == kIrpType; }

// Work left over from completion at the top: copy-back and wake-up for the
// threaded requests the I/O manager built.
void FinishThreaded(Irp* irp) {
  // NtError leaves warnings out, so a request that ends with a warning still hands its data back.
  // The copy stops at the caller's length: information 100 with a buffer of 64 copies 64 bytes.
  if (irp->internal.caller_output && irp->system_buffer && !NtError(irp->io_status.status)) {
    uint64_t copy = irp->io_status.information;
    if (copy > irp->internal.caller_output_length) copy = irp->internal.caller_output_length;
    memcpy(irp->internal.caller_output, irp->system_buffer, copy);
  }
  if (irp->user_iosb) *irp->user_iosb = irp->io_status;
  // Must be the last touch of the caller's memory: the waiter may wake at once, read the status
  // block and leave the stack frame that holds both, as SendFileRequest does.
  if (irp->user_event) Kernel::Current()->Signal(&irp->user_event->header, 1);
}

void FinishAtTop(Irp* irp) {
  switch (irp->internal.origin) {
    case IrpOrigin::kDriver:
      verifier::Report(Check::kDriverIrpAtTop,
                       "driver-allocated IRP %p reached the top of its stack (status 0x%08x): "
                       "its completion routine must stop it",
                       (void*)irp, ToU32(irp->io_status.status));
      // Not retired here: the IRP still belongs to its driver, which gives it up through FreeIrp.
      return;
    case IrpOrigin::kThreaded:
      FinishThreaded(irp);
      break;
    case IrpOrigin::kUser:
      irp->internal.user_request->OnCompleted(irp);
      break;
  }
  // Comes after the output was taken, because retiring frees the system buffer and the MDLs.
  internal::RetireIrp(irp);
}

void ReportUnmarkedPending(Irp* irp, int location) {
  verifier::Report(Check::kDispatchResult,
                   "dispatch at stack location %d returned STATUS_PENDING without marking IRP %p "
                   "pending",
                   location, (void*)irp);
}

}  // namespace

namespace internal {

Irp* NewIrp(int8_t stack_size, IrpOrigin origin, Image* image) {
  // The stack locations lie in the same block as the IRP, so ReuseIrp can clear both together.
  size_t bytes = sizeof(Irp) + sizeof(IoStackLocation) * static_cast<size_t>(stack_size);
  auto* irp = static_cast<Irp*>(calloc(1, bytes));
  if (!irp) return nullptr;
  irp->type = kIrpType;
  irp->size = static_cast<uint16_t>(bytes);
  irp->stack_count = stack_size;
  // One past the last location, meaning not sent yet: with three locations this is 4, and the
  // first CallDriver makes it 3.
  irp->current_location = static_cast<int8_t>(stack_size + 1);
  // A request completed by a driver that never set a status thus ends as a failure.
  irp->io_status.status = status::kNotSupported;
  irp->internal.origin = origin;
  irp->internal.image = image;
  irp->internal.serial = g_irp_serial.fetch_add(1);
  // Only these are charged and tracked, so that ReclaimIrps can find what an image left behind;
  // the other origins are retired by FinishAtTop.
  if (origin == IrpOrigin::kDriver) {
    Charge(image, Holding::kIrp, 1);
    Tracker().AddDriverIrp(irp);
  }
  return irp;
}

void RetireIrp(Irp* irp) {
  if (irp->internal.origin == IrpOrigin::kDriver) {
    Charge(irp->internal.image, Holding::kIrp, -1);
    Tracker().RemoveDriverIrp(irp);
  } else {
    // For these origins the buffer and the MDL chain were made on the kernel's side; a driver's
    // own IRP keeps what its driver put there.
    FreeControlSystemBuffer(irp->system_buffer);
    irp->system_buffer = nullptr;
    for (Mdl* mdl = irp->mdl_address; mdl;) {
      Mdl* next = mdl->next;
      DeleteMdl(mdl);
      mdl = next;
    }
    irp->mdl_address = nullptr;
  }
  // Read before the quarantine takes the IRP, whose memory may not be touched afterwards.
  FileObject* file = irp->original_file_object;
  // This is what Live tests; from here on a second free, completion or send is reported instead of
  // carried out.
  irp->type = kRetiredIrpType;
  Tracker().Quarantine(irp);
  // Comes last, as the end of the file's last request may set off its CLOSE.
  if (file) FileRequestDone(file);
}

void ReclaimIrps(const Image* image) {
  for (Irp* irp : Tracker().DriverIrpsOf(image)) RetireIrp(irp);
}

void ReclaimDevices(DriverObject* driver) {
  Kernel* kernel = Kernel::Current();
  for (;;) {
    DeviceObject* device = nullptr;
    {
      // The lock covers the unlinking of one device; removing the name and dropping the reference
      // run without it. Each round takes the head, so the loop ends with an empty list.
      std::lock_guard<std::mutex> lock(kernel->device_lists());
      device = driver->device_object;
      if (!device) break;
      driver->device_object = device->next_device;
    }
    device->internal.deleted = true;
    if (device->internal.name.length) kernel->objects().RemoveName(ToU16(&device->internal.name));
    Charge(ImageOf(device), Holding::kDevice, -1);
    kernel->objects().Dereference(device);
  }
}

// Sizes the buffer by the method in the low two bits of the code. With 16 bytes in and 64 out,
// buffered gives 64, since input and output share it, and the direct methods give 16. Null means
// no buffer is needed or the allocation failed; the result does not tell which.
uint8_t* NewControlSystemBufferFor(uint32_t code, uint32_t input_length, uint32_t output_length,
                                   uint32_t written, uint8_t unset) {
  uint32_t length = 0;
  switch (code & 3) {
    case IoctlMethod::kBuffered:
      length = input_length > output_length ? input_length : output_length;
      break;
    case IoctlMethod::kInDirect:
    case IoctlMethod::kOutDirect:
      length = input_length;
      break;
    default:
      return nullptr;
  }
  if (!length) return nullptr;
  auto* buffer = static_cast<uint8_t*>(
      Kernel::Current()->pool().Allocate(PoolType::kNonPaged, length, kSystemBufferTag, nullptr,
                                         PoolAllocator::Contents::kWrittenByCaller));
  if (!buffer) return nullptr;
  // The pool is told that the caller writes the whole block, so the rest must be filled here: with
  // 16 of 64 bytes written, 48 are set to unset. The caller still owes the first written bytes.
  if (written < length) memset(buffer + written, unset, length - written);
  return buffer;
}

void FreeControlSystemBuffer(void* buffer) {
  if (buffer) Kernel::Current()->pool().Free(buffer, kSystemBufferTag, true);
}

void* NewControlSystemBuffer(uint32_t code, const void* input, uint32_t input_length,
                             uint32_t output_length, uint8_t unset) {
  // A null input with a length counts as nothing written, so the whole buffer gets the unset
  // value.
  const uint32_t copied = input ? input_length : 0;
  uint8_t* buffer = NewControlSystemBufferFor(code, input_length, output_length, copied, unset);
  // Fits whenever there is a buffer, as its length is at least input_length for each method that
  // has one.
  if (buffer && copied) memcpy(buffer, input, copied);
  return buffer;
}

}  // namespace internal

namespace io {

NtStatus CreateDevice(DriverObject* driver, uint32_t extension_size, const UnicodeString* name,
                      uint32_t device_type, uint32_t characteristics, bool exclusive,
                      DeviceObject** device) {
  if (thread::CurrentIrql() != kPassiveLevel) {
    verifier::Report(Check::kIrql, "IoCreateDevice at IRQL %d", thread::CurrentIrql());
  }
  Kernel* kernel = Kernel::Current();
  std::u16string text = ToU16(name);
  // One block holds the device, its extension and its name. The extension is rounded up to 16
  // bytes, so 20 takes 32, and the spare 16 in the size below make room for rounding up the end of
  // the device itself.
  size_t extension_bytes = (extension_size + 15u) & ~size_t{15};
  size_t name_bytes = (text.size() + 1) * sizeof(Wchar);
  auto* created = static_cast<DeviceObject*>(kernel->objects().Create(
      ObjectKind::kDevice, sizeof(DeviceObject) + 16 + extension_bytes + name_bytes, nullptr));
  if (!created) return status::kInsufficientResources;
  uint8_t* after = reinterpret_cast<uint8_t*>(created) + ((sizeof(DeviceObject) + 15) & ~15);
  created->type = 3;
  created->size = sizeof(DeviceObject);
  created->reference_count = 0;
  created->driver_object = driver;
  created->device_extension = extension_size ? after : nullptr;
  created->device_type = device_type;
  created->characteristics = characteristics;
  created->flags = DeviceFlags::kDeviceInitializing;
  if (exclusive) created->flags |= DeviceFlags::kExclusive;
  created->stack_size = 1;
  if (!text.empty()) {
    auto* buffer = reinterpret_cast<Wchar*>(after + extension_bytes);
    std::copy(text.begin(), text.end(), buffer);
    created->internal.name = UnicodeString{static_cast<uint16_t>(text.size() * 2),
                                           static_cast<uint16_t>(name_bytes), buffer};
    NtStatus named = kernel->objects().InsertName(text, created);
    if (!NtSuccess(named)) {
      // The device is not yet in the driver's list nor charged to the image, so dropping the
      // reference undoes everything.
      kernel->objects().Dereference(created);
      return named;
    }
  }
  {
    std::lock_guard<std::mutex> lock(kernel->device_lists());
    created->next_device = driver->device_object;
    driver->device_object = created;
  }
  Charge(ImageOf(created), Holding::kDevice, 1);
  *device = created;
  return status::kSuccess;
}

void DeleteDevice(DeviceObject* device) {
  Kernel* kernel = Kernel::Current();
  if (device->internal.deleted) {
    verifier::Report(Check::kObject, "device %p deleted twice", (void*)device);
    return;
  }
  if (device->internal.attached_to) {
    verifier::Report(Check::kObject, "device %p deleted while still attached to %p",
                     (void*)device, (void*)device->internal.attached_to);
  }
  device->internal.deleted = true;
  if (device->internal.name.length) kernel->objects().RemoveName(ToU16(&device->internal.name));
  {
    std::lock_guard<std::mutex> lock(kernel->device_lists());
    // Walks the links rather than the devices, so the head of the list and a later entry are
    // unlinked in the same way.
    for (DeviceObject** link = &device->driver_object->device_object; *link;
         link = &(*link)->next_device) {
      if (*link == device) {
        *link = device->next_device;
        break;
      }
    }
  }
  Charge(ImageOf(device), Holding::kDevice, -1);
  // The memory may outlive this call: a device attached above holds a reference until
  // DetachDevice.
  kernel->objects().Dereference(device);
}

DeviceObject* GetAttachedDevice(DeviceObject* device) {
  while (device->attached_device) device = device->attached_device;
  return device;
}

DeviceObject* GetAttachedDeviceReference(DeviceObject* device) {
  DeviceObject* top = GetAttachedDevice(device);
  Kernel::Current()->objects().Reference(top);
  return top;
}

DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
  // The source goes on top of the whole stack, not directly above target. The device returned is
  // the one that DetachDevice takes later.
  DeviceObject* top = GetAttachedDevice(target);
  if (top->internal.deleted) return nullptr;
  // The device below stays in memory while something is attached to it,
  // even when its driver deletes it first (removal passes down the stack
  // before the upper device detaches).
  Kernel::Current()->objects().Reference(top);
  top->attached_device = source;
  source->internal.attached_to = top;
  // An IRP built for the new top needs one location for each device below it as well: above a
  // stack of 2 this gives 3.
  source->stack_size = static_cast<int8_t>(top->stack_size + 1);
  return top;
}

void DetachDevice(DeviceObject* lower) {
  DeviceObject* upper = lower->attached_device;
  if (!upper) {
    verifier::Report(Check::kObject, "IoDetachDevice on %p, which has nothing attached",
                     (void*)lower);
    return;
  }
  upper->internal.attached_to = nullptr;
  lower->attached_device = nullptr;
  // Gives back the reference taken at attach, so lower may be gone after this line.
  Kernel::Current()->objects().Dereference(lower);
}

bool IsWdmVersionAvailable(uint8_t major, uint8_t minor) {
  // Windows 10 offers WDM 6.0x; older systems are not modelled below 1.20.
  const Kernel::Options& options = Kernel::Current()->options();
  uint32_t wdm = options.os_major >= 6 ? 0x0600 : 0x0120;
  // The version is packed with the major in the high byte: major 1 and minor 0x30 give 0x0130,
  // which passes against 0x0600 but not against 0x0120.
  return (uint32_t{major} << 8 | minor) <= wdm;
}

NtStatus CreateSymbolicLink(const UnicodeString* link, const UnicodeString* target) {
  return Kernel::Current()->objects().InsertLink(ToU16(link), ToU16(target),
                                                 thread::CurrentImage());
}

NtStatus DeleteSymbolicLink(const UnicodeString* link) {
  return Kernel::Current()->objects().RemoveLink(ToU16(link));
}

Irp* AllocateIrp(int8_t stack_size, bool) {
  // The image running on this thread is kept in the IRP, so the charge returns to it even when
  // another thread frees the IRP.
  return internal::NewIrp(stack_size, IrpOrigin::kDriver, thread::CurrentImage());
}

void FreeIrp(Irp* irp) {
  if (!Live(irp)) {
    verifier::Report(Check::kDoubleCompletion, "IoFreeIrp of IRP %p, already freed or completed",
                     (void*)irp);
    return;
  }
  internal::RetireIrp(irp);
}

void ReuseIrp(Irp* irp, NtStatus status) {
  if (!Live(irp)) {
    verifier::Report(Check::kDoubleCompletion, "IoReuseIrp of retired IRP %p", (void*)irp);
    return;
  }
  // Saved because the clearing below wipes them along with the rest.
  int8_t stack_count = irp->stack_count;
  Image* image = irp->internal.image;
  IrpOrigin origin = irp->internal.origin;
  // A dispatch of the request's last use may still be returning on another
  // thread: the new serial goes first, so that whatever it reads of the
  // clearing it takes for the next use's (CallDriver). Pins are taken and
  // dropped by such holders while the request is reused: their count is
  // left out of the clearing, so that none of their changes is lost.
  __atomic_store_n(&irp->internal.serial, g_irp_serial.fetch_add(1), __ATOMIC_SEQ_CST);
  // The two clearings leave one gap, from the serial to the end of the pins; a field placed
  // between them would keep its old value.
  static_assert(offsetof(Irp, internal.pins) == offsetof(Irp, internal.serial) + sizeof(uint64_t));
  auto* bytes = reinterpret_cast<uint8_t*>(irp);
  const size_t size = irp->size;
  const size_t serial_at = offsetof(Irp, internal.serial);
  const size_t after_pins = offsetof(Irp, internal.pins) + sizeof(irp->internal.pins);
  memset(bytes, 0, serial_at);
  memset(bytes + after_pins, 0, size - after_pins);
  // Until here the cleared type makes Live false. A CallDriver that sees this on another thread
  // drops what it read, as the serial has changed.
  irp->type = kIrpType;
  irp->size = static_cast<uint16_t>(sizeof(Irp) + sizeof(IoStackLocation) * stack_count);
  irp->stack_count = stack_count;
  irp->current_location = static_cast<int8_t>(stack_count + 1);
  irp->io_status.status = status;
  irp->internal.origin = origin;
  irp->internal.image = image;
}

Irp* BuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, void* input,
                                 uint32_t input_length, void* output, uint32_t output_length,
                                 bool internal_control, Event* event, IoStatusBlock* iosb) {
  // The stack is sized for this device, so it should be the one the IRP is sent to; a device
  // higher up may need more locations.
  Irp* irp = internal::NewIrp(device->stack_size, IrpOrigin::kThreaded, nullptr);
  if (!irp) return nullptr;
  irp->requestor_mode = ProcessorMode::kKernel;
  irp->user_event = event;
  irp->user_iosb = iosb;
  IoStackLocation* next = GetNextIrpStackLocation(irp);
  next->major_function =
      internal_control ? MajorFunction::kInternalDeviceControl : MajorFunction::kDeviceControl;
  next->parameters.device_io_control.io_control_code = code;
  next->parameters.device_io_control.input_buffer_length = input_length;
  next->parameters.device_io_control.output_buffer_length = output_length;
  irp->system_buffer =
      internal::NewControlSystemBuffer(code, input, input_length, output_length, 0);
  switch (code & 3) {
    case IoctlMethod::kBuffered:
      irp->user_buffer = output;
      // Tells FinishThreaded where to copy the system buffer on completion.
      irp->internal.caller_output = output;
      irp->internal.caller_output_length = output_length;
      break;
    case IoctlMethod::kInDirect:
    case IoctlMethod::kOutDirect:
      // The MDL describes the caller's own output memory, so nothing is copied back at completion;
      // without output there is no MDL.
      if (output && output_length) {
        irp->mdl_address = internal::NewMdl(output, output_length, nullptr);
        irp->mdl_address->mdl_flags |= MdlFlags::kPagesLocked;
      }
      break;
    default:
      // The driver gets the caller's pointers as they are, with no system buffer between.
      next->parameters.device_io_control.type3_input_buffer = input;
      irp->user_buffer = output;
      break;
  }
  return irp;
}

Irp* BuildSynchronousFsdRequest(uint8_t major, DeviceObject* device, void* buffer,
                                uint32_t length, int64_t* offset, Event* event,
                                IoStatusBlock* iosb) {
  Irp* irp = internal::NewIrp(device->stack_size, IrpOrigin::kThreaded, nullptr);
  if (!irp) return nullptr;
  irp->requestor_mode = ProcessorMode::kKernel;
  irp->user_event = event;
  irp->user_iosb = iosb;
  IoStackLocation* next = GetNextIrpStackLocation(irp);
  next->major_function = major;
  // Other requests, such as the cleanup and CLOSE of a file, carry no buffer or length.
  if (major == MajorFunction::kRead || major == MajorFunction::kWrite) {
    next->parameters.read.length = length;
    next->parameters.read.byte_offset = offset ? *offset : 0;
    // The flags of the device passed in choose how the data travels: through a system buffer,
    // through an MDL, or as the bare pointer.
    if (device->flags & DeviceFlags::kBufferedIo) {
      // A write's buffer is the caller's bytes; a read's is what the
      // driver has not written yet, so zeros.
      irp->system_buffer = Kernel::Current()->pool().Allocate(
          PoolType::kNonPaged, length, kSystemBufferTag, nullptr,
          major == MajorFunction::kWrite ? PoolAllocator::Contents::kWrittenByCaller : PoolAllocator::Contents::kZeros);
      if (major == MajorFunction::kWrite) {
        memcpy(irp->system_buffer, buffer, length);
      } else {
        irp->internal.caller_output = buffer;
        irp->internal.caller_output_length = length;
      }
    } else if (device->flags & DeviceFlags::kDirectIo) {
      irp->mdl_address = internal::NewMdl(buffer, length, nullptr);
      irp->mdl_address->mdl_flags |= MdlFlags::kPagesLocked;
    } else {
      irp->user_buffer = buffer;
    }
  }
  return irp;
}

IoStackLocation* GetCurrentIrpStackLocation(Irp* irp) {
  // Locations count from 1. On an IRP not sent yet this index lies past the end, 3 for three
  // locations, so CallDriver or SetNextIrpStackLocation must have moved it down first.
  return &irp->stack()[irp->current_location - 1];
}

IoStackLocation* GetNextIrpStackLocation(Irp* irp) {
  // The location below the current one; valid while current_location is at least 2.
  return &irp->stack()[irp->current_location - 2];
}

// Undoes in advance the step down in CallDriver, so the lower driver gets this same location: 3
// becomes 4, then 3 again. A completion routine set after this would overwrite the one the driver
// above stored here.
void SkipCurrentIrpStackLocation(Irp* irp) { irp->current_location++; }

// Takes a location for the sender itself, so the IRP must have been allocated with one more than
// the target needs.
void SetNextIrpStackLocation(Irp* irp) { irp->current_location--; }

void CopyCurrentIrpStackLocationToNext(Irp* irp) {
  IoStackLocation* current = GetCurrentIrpStackLocation(irp);
  IoStackLocation* next = GetNextIrpStackLocation(irp);
  // The copy stops before the completion routine, or the routine of the driver above would run
  // twice. Clearing control keeps its invoke flags and pending mark from travelling down.
  memcpy(next, current, offsetof(IoStackLocation, completion_routine));
  next->control = 0;
}

void SetCompletionRoutine(Irp* irp, CompletionRoutine routine, void* context,
                          bool invoke_on_success, bool invoke_on_error, bool invoke_on_cancel) {
  // The routine is stored in the lower driver's location and runs when completion leaves that
  // location. The location must be filled first, as CopyCurrentIrpStackLocationToNext would clear
  // the control flags set here.
  IoStackLocation* next = GetNextIrpStackLocation(irp);
  next->completion_routine = routine;
  next->context = context;
  next->control = 0;
  if (invoke_on_success) next->control |= StackControl::kInvokeOnSuccess;
  if (invoke_on_error) next->control |= StackControl::kInvokeOnError;
  if (invoke_on_cancel) next->control |= StackControl::kInvokeOnCancel;
}

void MarkIrpPending(Irp* irp) {
  GetCurrentIrpStackLocation(irp)->control |= StackControl::kPendingReturned;
  // A second record of the mark: CompleteRequest clears control as it passes, while this bit stays
  // for CallDriver to check after the dispatch returns.
  __atomic_fetch_or(&irp->internal.pending_marks, Bit(irp->current_location), __ATOMIC_SEQ_CST);
}

NtStatus CallDriver(DeviceObject* device, Irp* irp) {
  if (!Live(irp)) {
    verifier::Report(Check::kDoubleCompletion, "IoCallDriver with retired IRP %p", (void*)irp);
    return status::kInvalidParameter;
  }
  // Location 1 is the lowest: an IRP with three goes from 4 to 3, 2 and 1, and a fourth call is
  // refused before anything changes.
  if (irp->current_location <= 1) {
    verifier::Report(Check::kStackExhausted,
                     "IoCallDriver to %p: IRP %p has no stack location left (%d locations)",
                     (void*)device, (void*)irp, irp->stack_count);
    return status::kInsufficientResources;
  }
  // The dispatch may complete the request, and its memory may be reused by
  // the time the dispatch returns; the checks below still read it.
  IrpPin pin(irp);
  irp->current_location--;
  int location = irp->current_location;
  IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
  stack->device_object = device;
  DriverObject* driver = device->driver_object;
  DriverDispatch dispatch = driver->major_function[stack->major_function];
  // Taken before the dispatch, since afterwards the IRP may already be in its next use.
  const uint64_t serial = irp->internal.serial;
  NtStatus result;
  {
    DriverCall call(driver->internal.image, thread::CurrentIrql(), nullptr, "dispatch routine");
    result = dispatch(device, irp);
  }
  // Where the request is goes first: a completion on another thread marks
  // this location (carrying a mark up) before it moves past it, so a
  // request seen past it carries every mark it gets here. Then the marks.
  bool through = !Live(irp) || __atomic_load_n(&irp->current_location, __ATOMIC_SEQ_CST) > location;
  bool marked = __atomic_load_n(&irp->internal.pending_marks, __ATOMIC_SEQ_CST) & Bit(location);
  // Completed, reused and sent again meanwhile, as a completion routine on
  // another thread may do with its own request: what was read is the next
  // use's (or half cleared), and says nothing of what this dispatch did. A
  // reuse takes a new serial before it clears anything, so the serial is
  // looked at last: unchanged, what was read was this use's.
  if (__atomic_load_n(&irp->internal.serial, __ATOMIC_SEQ_CST) != serial) return result;
  // Two outcomes are right: pending with the mark set, or another status without the mark and with
  // the request already past this location. A pending request that is unmarked and still below is
  // noted for CompleteRequest to judge.
  if (result == status::kPending) {
    if (!marked) {
      if (through) {
        ReportUnmarkedPending(irp, location);
      } else {
        // Still below us: a completion routine may mark it on the way up.
        __atomic_fetch_or(&irp->internal.pending_unchecked, Bit(location), __ATOMIC_SEQ_CST);
      }
    }
  } else if (marked) {
    verifier::Report(Check::kDispatchResult,
                     "dispatch at stack location %d marked IRP %p pending but returned 0x%08x",
                     location, (void*)irp, ToU32(result));
  } else if (!through) {
    verifier::Report(Check::kDispatchResult,
                     "dispatch at stack location %d returned 0x%08x without completing IRP %p or "
                     "returning STATUS_PENDING",
                     location, ToU32(result), (void*)irp);
  }
  return result;
}

void CompleteRequest(Irp* irp, int8_t) {
  if (!Live(irp)) {
    verifier::Report(Check::kDoubleCompletion, "IRP %p (serial %llu) completed twice",
                     (void*)irp, (unsigned long long)irp->internal.serial);
    return;
  }
  if (irp->io_status.status == status::kPending) {
    verifier::Report(Check::kDispatchResult, "IRP %p completed with STATUS_PENDING", (void*)irp);
  }
  // Taking the routine out also means that a CancelIrp running at the same time finds none to
  // call.
  if (__atomic_exchange_n(&irp->cancel_routine, nullptr, __ATOMIC_SEQ_CST)) {
    verifier::Report(Check::kCancelRoutineSet, "IRP %p completed with its cancel routine set",
                     (void*)irp);
  }
  Irql irql = thread::CurrentIrql();
  // Starts at the location of the driver that completes: with three locations and completion at 1,
  // it visits 1, 2 and 3 and leaves at 4. After a routine has stopped the walk, a later call
  // resumes where it left off.
  while (irp->current_location <= irp->stack_count) {
    int location = irp->current_location;
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    irp->pending_returned = stack->control & StackControl::kPendingReturned;
    // Settles the check that CallDriver put off, and clears the bit so that it is reported once at
    // most.
    if (__atomic_fetch_and(&irp->internal.pending_unchecked, ~Bit(location), __ATOMIC_SEQ_CST) &
            Bit(location) &&
        !irp->pending_returned) {
      ReportUnmarkedPending(irp, location);
    }
    // Copied first because the location is cleared before the routine runs; a request sent down
    // again from the routine then finds no old routine or flags there.
    CompletionRoutine routine = stack->completion_routine;
    void* context = stack->context;
    uint8_t control = stack->control;
    stack->completion_routine = nullptr;
    stack->context = nullptr;
    stack->control = 0;
    // Moved before the call, so that inside the routine the current location is that of the driver
    // that set it, and MarkIrpPending there marks the right one.
    irp->current_location++;
    // Null when the sender has no location of its own; its routine then runs without a device and
    // under the image that owns the IRP.
    DeviceObject* upper = irp->current_location <= irp->stack_count
                              ? GetCurrentIrpStackLocation(irp)->device_object
                              : nullptr;
    NtStatus status = irp->io_status.status;
    // The cancel flag is a further reason to call, whatever the status: a cancelled request that
    // still succeeded runs a routine set for cancel alone.
    bool invoke = routine && ((NtSuccess(status) && (control & StackControl::kInvokeOnSuccess)) ||
                              (!NtSuccess(status) && (control & StackControl::kInvokeOnError)) ||
                              (irp->cancel && (control & StackControl::kInvokeOnCancel)));
    if (invoke) {
      Image* image = upper ? ImageOf(upper) : irp->internal.image;
      NtStatus result;
      {
        DriverCall call(image, irql, nullptr, "completion routine");
        result = routine(upper, irp, context);
      }
      // The IRP now belongs to the routine's driver, which may have freed or resent it, so nothing
      // here may read it again.
      if (result == status::kMoreProcessingRequired) return;
    } else if (irp->pending_returned && irp->current_location <= irp->stack_count) {
      // Without a routine the mark is carried up here; a routine that ran has to do this itself
      // when pending_returned is set.
      MarkIrpPending(irp);
    }
  }
  FinishAtTop(irp);
}

DriverCancel SetCancelRoutine(Irp* irp, DriverCancel routine) {
  // The swap lets one side win: null on clearing a routine that was set means that CancelIrp or
  // CompleteRequest has already taken it.
  return __atomic_exchange_n(&irp->cancel_routine, routine, __ATOMIC_SEQ_CST);
}

void AcquireCancelSpinLock(Irql* irql) { ke::AcquireSpinLock(&g_cancel_lock, irql); }

void ReleaseCancelSpinLock(Irql irql) { ke::ReleaseSpinLock(&g_cancel_lock, irql); }

bool CancelIrp(Irp* irp) {
  if (!Live(irp)) return false;
  // The cancel routine completes the request and drops the cancel lock;
  // nothing may free it before this call is done with it.
  IrpPin pin(irp);
  Irql irql = 0;
  AcquireCancelSpinLock(&irql);
  // Set before the routine is taken, so a driver that sets its routine and then looks at cancel
  // either has the routine called or sees the flag.
  irp->cancel = true;
  DriverCancel routine = __atomic_exchange_n(&irp->cancel_routine, nullptr, __ATOMIC_SEQ_CST);
  // The flag stays set for the driver to find, but false says that no cancel routine ran.
  if (!routine) {
    ReleaseCancelSpinLock(irql);
    return false;
  }
  // The cancel routine passes this to ReleaseCancelSpinLock to get back to the caller's IRQL.
  irp->cancel_irql = irql;
  DeviceObject* device = irp->current_location <= irp->stack_count
                             ? GetCurrentIrpStackLocation(irp)->device_object
                             : nullptr;
  // The routine is entered at DISPATCH_LEVEL holding the cancel lock and
  // must leave having released it (back at the caller's IRQL).
  Image* saved_image = thread::CurrentImage();
  thread::SetImage(device ? ImageOf(device) : irp->internal.image);
  // Counts the cancel lock too, so a correct routine leaves one fewer: 1 here, 0 after the call.
  int spin_locks = thread::HeldSpinLocks();
  routine(device, irp);
  thread::SetImage(saved_image);
  // Releasing it here lets the next cancel go on instead of spinning on a lock that nobody will
  // drop.
  if (__atomic_load_n(&g_cancel_lock.owner, __ATOMIC_SEQ_CST) == thread::Token()) {
    verifier::Report(Check::kSpinLock, "cancel routine returned holding the cancel spin lock");
    ReleaseCancelSpinLock(irql);
  } else if (thread::HeldSpinLocks() != spin_locks - 1) {
    verifier::Report(Check::kSpinLock, "cancel routine returned holding %d spin lock(s)",
                     thread::HeldSpinLocks() - spin_locks + 1);
    // Brings the count back to what it should be: with 1 before the call and 2 after it, the
    // change is -2.
    thread::AdjustHeldSpinLocks(spin_locks - 1 - thread::HeldSpinLocks());
  }
  if (thread::CurrentIrql() != irql) {
    verifier::Report(Check::kIrql, "cancel routine returned at IRQL %d, not %d",
                     thread::CurrentIrql(), irql);
    // Put back after the report, so the caller goes on at the level it called from.
    thread::SetIrql(irql);
  }
  return true;
}

}  // namespace io
}  // namespace ksim
