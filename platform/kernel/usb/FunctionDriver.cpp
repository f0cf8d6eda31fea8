/*
 * Carries user control requests to one simulated USB device through the driver below it.
 * FunctionDispatch either sends an URB down, asks for the device's location, or passes the request
 * on. A submitted URB gets an FnCall, shared by the completion routine, the user's cancel routine
 * and the time-out. Whoever drops the last reference runs Finish, which fills in the answer and
 * completes the user's request. The FnCall must therefore be filled in before the timer, the
 * cancel routine or the lower driver can reach it.
 */
#include "platform/kernel/usb/FunctionDriver.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/kernel/Answers.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"
#include "platform/kernel/usb/Usb.h"

namespace ksim {
namespace usbsim {
namespace {

constexpr uint32_t kFunctionTag = MakeTag("Kfn ");
constexpr uint32_t kMaxTransfer = 4 * 1024 * 1024;

struct FnExtension {
  DeviceObject* lower;
};

int32_t g_next_device = 0;

// One user request and the URB it sent down. References: the completion
// path's, one while the user request's cancel routine may still run, and
// one while the time-out may still fire; the last one finishes.
struct FnCall {
  Dpc submit_dpc;
  Timer timer;
  Dpc timer_dpc;
  DeviceObject* lower_device;
  Irp* user;
  Irp* lower;
  // Null unless the request has kUseMdl and a transfer buffer; Finish frees it before the block
  // whose memory it describes.
  Mdl* mdl;
  // The URB, then the transfer buffer: where the request's system buffer
  // holds them (in_place), else a block of the driver's own.
  uint8_t* block;
  bool in_place;
  uint32_t urb_length;
  // Room for data behind the URB. Finish clips the length the URB reports to it, so as not to read
  // past the block.
  uint32_t buffer_length;
  int32_t refs;
};

// Runs once, when no reference is left. The lower request's status goes into the result header.
// Completing the user's request comes last because it gives up the system buffer, which may also
// hold the block.
void Finish(FnCall* call) {
  Irp* user = call->user;
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(user);
  uint32_t room = stack->parameters.device_io_control.output_buffer_length;
  auto* urb = reinterpret_cast<usb::Urb*>(call->block);
  uint32_t reported = usb::UrbHasTransferBuffer(urb->hdr.function)
                          ? std::min(urb->transfer.transfer_buffer_length, call->buffer_length)
                          : 0;
  FnResultHeader result{ToU32(call->lower->io_status.status), 0};
  auto* output = static_cast<uint8_t*>(user->system_buffer);
  memcpy(output, &result, sizeof(result));
  // SubmitUrb has checked that the room holds the result header, so the subtraction does not wrap.
  // With room 300, a 72-byte URB and 512 reported, count is min(292, 584) = 292 and 300 bytes are
  // returned.
  uint32_t count = std::min(room - static_cast<uint32_t>(sizeof(result)), call->urb_length + reported);
  if (!call->in_place) memcpy(output + sizeof(result), call->block, count);
  if (call->mdl) io::FreeMdl(call->mdl);
  io::FreeIrp(call->lower);
  if (!call->in_place) ex::FreePoolWithTag(call->block, kFunctionTag);
  ex::FreePoolWithTag(call, kFunctionTag);
  CompleteWith(user, status::kSuccess, sizeof(result) + count);
}

// The exchange returns the count from before the subtraction, so a match means it has just reached
// zero. With refs at 3, a Drop of 2 sees 3 and leaves one holder; that holder's Drop of 1 sees 1
// and finishes.
void Drop(FnCall* call, int32_t count = 1) {
  if (InterlockedExchangeAdd(&call->refs, -count) == count) Finish(call);
}

// Gives back its own reference and those of the two routines it manages to stop. One that has
// already started keeps its reference and drops it itself, so Finish waits for it.
NtStatus LowerDone(DeviceObject*, Irp*, void* context) {
  auto* call = static_cast<FnCall*>(context);
  int32_t released = 1;
  // False when the timer was never set or has already expired; in neither case is there a
  // reference to take over here.
  if (ke::CancelTimer(&call->timer)) ++released;
  // Cleared here: the cancel routine will never run, so its reference goes too.
  if (io::SetCancelRoutine(call->user, nullptr)) ++released;
  Drop(call, released);
  // Drop may have freed the lower request already; this status makes the I/O manager leave it
  // alone.
  return status::kMoreProcessingRequired;
}

void UserCancel(DeviceObject*, Irp* user) {
  // The I/O manager calls a cancel routine with the cancel spin lock held, and io::CancelIrp takes
  // that lock itself, so it has to be released first.
  io::ReleaseCancelSpinLock(user->cancel_irql);
  auto* call = static_cast<FnCall*>(user->driver_context[0]);
  io::CancelIrp(call->lower);
  Drop(call);
}

void TimeOut(Dpc*, void* context, void*, void*) {
  auto* call = static_cast<FnCall*>(context);
  io::CancelIrp(call->lower);
  Drop(call);
}

void SubmitFromDpc(Dpc*, void* context, void*, void*) {
  auto* call = static_cast<FnCall*>(context);
  io::CallDriver(call->lower_device, call->lower);
}

NtStatus SubmitUrb(DeviceObject* device, Irp* user) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(user);
  uint32_t in_length = stack->parameters.device_io_control.input_buffer_length;
  const auto* input = static_cast<const uint8_t*>(user->system_buffer);
  if (in_length < sizeof(FnRequestHeader) + sizeof(usb::UrbHeader)) {
    return CompleteWith(user, status::kInvalidParameter, 0);
  }
  if (stack->parameters.device_io_control.output_buffer_length < sizeof(FnResultHeader)) {
    return CompleteWith(user, status::kBufferTooSmall, 0);
  }
  FnRequestHeader header;
  memcpy(&header, input, sizeof(header));
  usb::UrbHeader urb_header;
  memcpy(&urb_header, input + sizeof(header), sizeof(urb_header));
  uint32_t urb_length = urb_header.length;
  // Wraps when urb_length exceeds what follows the header, but the next check rejects that case
  // before the value is used. With in_length 100 and a 72-byte URB it is 100 - 8 - 72 = 20.
  uint32_t data_length = in_length - sizeof(header) - std::min(urb_length, in_length);
  if (urb_length < sizeof(usb::UrbHeader) || urb_length > in_length - sizeof(header)) {
    return CompleteWith(user, status::kInvalidParameter, 0);
  }
  const uint8_t* data = input + sizeof(header) + urb_length;
  bool transfer = usb::UrbHasTransferBuffer(urb_header.function) && urb_length >= sizeof(usb::UrbTransfer);
  uint32_t buffer_length = data_length;
  if (transfer) {
    uint32_t asked = reinterpret_cast<const usb::UrbTransfer*>(input + sizeof(header))->transfer_buffer_length;
    if (asked > kMaxTransfer) return CompleteWith(user, status::kInvalidParameter, 0);
    buffer_length = asked;
  }
  // Bytes 2 and 3 of a configuration descriptor hold its total length, low byte first: 0x20, 0x00
  // means that at least 32 bytes must have come. Under 4 bytes, that field cannot be read.
  if (urb_header.function == usb::UrbFunction::kSelectConfiguration && data_length &&
      (data_length < 4 || data_length < static_cast<uint32_t>(data[2] | data[3] << 8))) {
    return CompleteWith(user, status::kInvalidParameter, 0);
  }

  // The result header is as long as the request's, so the URB and the
  // transfer buffer sit at the same place in the output as in the input:
  // where the system buffer holds them both, the URB goes down from there,
  // and neither a transfer's bytes nor its answer is copied.
  const uint32_t system_length =
      std::max(in_length, stack->parameters.device_io_control.output_buffer_length);
  // Summed in 64 bits so that it cannot wrap. A 512-byte IN with a 72-byte URB needs 8 + 72 + 512
  // = 592: an output length of 600 keeps it in place, 500 does not.
  const bool in_place = uint64_t{sizeof(header)} + urb_length + buffer_length <= system_length;
  static_assert(sizeof(FnRequestHeader) == sizeof(FnResultHeader));
  auto* call = static_cast<FnCall*>(ex::AllocatePool(PoolType::kNonPaged, sizeof(FnCall), kFunctionTag));
  auto* block = in_place ? static_cast<uint8_t*>(user->system_buffer) + sizeof(header)
                         : static_cast<uint8_t*>(ex::AllocatePool(PoolType::kNonPaged,
                                                                  urb_length + buffer_length + 1, kFunctionTag));
  DeviceObject* lower = static_cast<FnExtension*>(device->device_extension)->lower;
  Irp* irp = call && block ? io::AllocateIrp(lower->stack_size, false) : nullptr;
  if (!irp) {
    if (call) ex::FreePoolWithTag(call, kFunctionTag);
    if (block && !in_place) ex::FreePoolWithTag(block, kFunctionTag);
    return CompleteWith(user, status::kInsufficientResources, 0);
  }
  const uint32_t copied = std::min(data_length, buffer_length);
  if (in_place) {
    // An OUT transfer longer than the bytes given sends zeros for the rest,
    // as from a block of its own; an IN transfer's buffer is the output's,
    // which the device writes.
    const bool in = transfer && usb::TransfersIn(reinterpret_cast<const usb::Urb*>(block));
    if (!in) memset(block + urb_length + copied, 0, buffer_length - copied);
  } else {
    memcpy(block, input + sizeof(header), urb_length);
    // The rest of the block is already zeros, as every new pool block is.
    memcpy(block + urb_length, data, copied);
  }
  *call = FnCall{};
  call->lower_device = lower;
  call->user = user;
  call->lower = irp;
  call->block = block;
  call->in_place = in_place;
  call->urb_length = urb_length;
  call->buffer_length = buffer_length;
  call->refs = 2;

  auto* urb = reinterpret_cast<usb::Urb*>(block);
  uint8_t* buffer = block + urb_length;
  if (urb_header.function == usb::UrbFunction::kSelectConfiguration) {
    urb->select_configuration.configuration_descriptor = data_length ? buffer : nullptr;
  } else if (transfer) {
    urb->transfer.transfer_buffer = buffer_length ? buffer : nullptr;
    urb->transfer.transfer_buffer_mdl = nullptr;
    urb->transfer.urb_link = nullptr;
    if ((header.options & FnOptions::kUseMdl) && buffer_length) {
      call->mdl = io::AllocateMdl(buffer, buffer_length, false, false, nullptr);
      if (call->mdl) mm::BuildMdlForNonPagedPool(call->mdl);
      urb->transfer.transfer_buffer = nullptr;
      urb->transfer.transfer_buffer_mdl = call->mdl;
    }
  }

  IoStackLocation* next = io::GetNextIrpStackLocation(irp);
  next->major_function = MajorFunction::kInternalDeviceControl;
  next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
  next->parameters.others.argument1 = urb;
  // Asked for on success, error and cancel alike, since LowerDone is what releases the completion
  // path's reference in all three.
  io::SetCompletionRoutine(irp, &LowerDone, call, true, true, true);

  // Initialized even without a time-out, because LowerDone cancels the timer in either case.
  ke::InitializeTimer(&call->timer);
  ke::InitializeDpc(&call->timer_dpc, &TimeOut, call);
  ke::InitializeDpc(&call->submit_dpc, &SubmitFromDpc, call);
  if (header.cancel_after_ms) {
    ++call->refs;
    // A negative due time is relative, in units of 100 ns: 250 ms gives -2,500,000.
    ke::SetTimer(&call->timer, -10000ll * header.cancel_after_ms, &call->timer_dpc);
  }
  user->driver_context[0] = call;
  io::MarkIrpPending(user);
  io::SetCancelRoutine(user, &UserCancel);
  // A cancel that came before the routine was set did not run it. Whoever takes the routine back
  // cancels the lower request and drops that reference, so it happens once. The completion path's
  // reference keeps the call alive until the request is sent.
  if (user->cancel && io::SetCancelRoutine(user, nullptr)) {
    io::CancelIrp(irp);
    Drop(call);
  }
  if (header.options & FnOptions::kFromDpc) {
    ke::InsertQueueDpc(&call->submit_dpc, nullptr, nullptr);
  } else {
    io::CallDriver(lower, irp);
  }
  return status::kPending;
}

// The PDO's location strings into the user's buffer (PASSIVE_LEVEL).
NtStatus QueryLocation(DeviceObject* device, Irp* user) {
  DeviceObject* lower = static_cast<FnExtension*>(device->device_extension)->lower;
  usb::PnpLocationInterface location{};
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Irp* irp = io::BuildSynchronousFsdRequest(MajorFunction::kPnp, lower, nullptr, 0, nullptr, &done, &iosb);
  if (!irp) return CompleteWith(user, status::kInsufficientResources, 0);
  // Plug-and-play requests start out with this status, so it stays if no driver below answers the
  // query.
  irp->io_status.status = status::kNotSupported;
  IoStackLocation* next = io::GetNextIrpStackLocation(irp);
  next->minor_function = PnpMinor::kQueryInterface;
  next->parameters.query_interface.interface_type = &usb::kLocationInterfaceGuid;
  next->parameters.query_interface.size = sizeof(location);
  next->parameters.query_interface.version = 1;
  next->parameters.query_interface.interface = &location;
  NtStatus result = io::CallDriver(lower, irp);
  if (result == status::kPending) {
    // The event, the status block and the interface live on this stack frame, so the lower request
    // must be done before returning.
    ke::WaitForSingleObject(&done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
    result = iosb.status;
  }
  Wchar* strings = nullptr;
  if (!NtSuccess(result) || !location.GetLocationString ||
      !NtSuccess(location.GetLocationString(location.Context, &strings)) || !strings) {
    // A successful query took a reference on the interface, which is given back even when no
    // string came.
    if (NtSuccess(result) && location.InterfaceDereference) location.InterfaceDereference(location.Context);
    return CompleteWith(user, status::kNotSupported, 0);
  }
  // Finds the two zeros that end the multi-string. For "ab", 0, "cd", 0, 0 the loop stops at 5,
  // and adding 2 counts both zeros: 7 characters, 14 bytes.
  size_t characters = 0;
  while (strings[characters] || strings[characters + 1]) ++characters;
  const uint64_t bytes = (characters + 2) * sizeof(Wchar);
  const uint32_t room = io::GetCurrentIrpStackLocation(user)->parameters.device_io_control.output_buffer_length;
  result = bytes <= room ? status::kSuccess : status::kBufferTooSmall;
  if (NtSuccess(result)) memcpy(user->system_buffer, strings, bytes);
  ex::FreePool(strings);
  if (location.InterfaceDereference) location.InterfaceDereference(location.Context);
  return CompleteWith(user, result, NtSuccess(result) ? bytes : 0);
}

NtStatus FunctionDispatch(DeviceObject* device, Irp* irp) {
  auto* extension = static_cast<FnExtension*>(device->device_extension);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  switch (stack->major_function) {
    case MajorFunction::kCreate:
    case MajorFunction::kClose:
    case MajorFunction::kCleanup:
      return CompleteWith(irp, status::kSuccess, 0);
    case MajorFunction::kDeviceControl:
      if (stack->parameters.device_io_control.io_control_code == kIoctlFnSubmitUrb) {
        return SubmitUrb(device, irp);
      }
      if (stack->parameters.device_io_control.io_control_code == kIoctlFnQueryLocation) {
        return QueryLocation(device, irp);
      }
      return CompleteWith(irp, status::kInvalidDeviceRequest, 0);
    case MajorFunction::kPnp: {
      DeviceObject* lower = extension->lower;
      bool remove = stack->minor_function == PnpMinor::kRemoveDevice;
      io::SkipCurrentIrpStackLocation(irp);
      NtStatus result = io::CallDriver(lower, irp);
      if (remove) {
        // The lower drivers handle the removal first; this device then leaves the stack and is
        // deleted, extension included.
        io::DetachDevice(lower);
        io::DeleteDevice(device);
      }
      return result;
    }
    default:
      io::SkipCurrentIrpStackLocation(irp);
      return io::CallDriver(extension->lower, irp);
  }
}

NtStatus FunctionAddDevice(DriverObject* driver, DeviceObject* pdo) {
  // The increment returns the new value, so subtracting 1 gives the first device 0. A number is
  // used up even if creating the device fails. The do loop runs at least once, so 0 still yields a
  // digit.
  std::u16string name = u"\\Device\\KsimFn" +
                        [](int32_t n) {
                          std::u16string digits;
                          do {
                            digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
                            n /= 10;
                          } while (n);
                          return digits;
                        }(InterlockedIncrement(&g_next_device) - 1);
  UnicodeString text = MakeUnicodeString(name.c_str());
  DeviceObject* fdo = nullptr;
  NtStatus result = io::CreateDevice(driver, sizeof(FnExtension), &text, DeviceType::kUnknown, 0,
                                     false, &fdo);
  if (!NtSuccess(result)) return result;
  static_cast<FnExtension*>(fdo->device_extension)->lower = io::AttachDeviceToDeviceStack(fdo, pdo);
  fdo->flags |= DeviceFlags::kBufferedIo;
  fdo->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}

}  // namespace

NtStatus FunctionDriverEntry(DriverObject* driver, const UnicodeString*) {
  g_next_device = 0;
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &FunctionDispatch;
  driver->driver_extension->add_device = &FunctionAddDevice;
  return status::kSuccess;
}

}  // namespace usbsim
}  // namespace ksim
