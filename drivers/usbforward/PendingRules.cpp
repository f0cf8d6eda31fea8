/*
 * Decides how a forwarded request is waited for and whether it can complete locally. UrbPending
 * switches on the URB function; bulk and interrupt transfers go on to BulkRule, where the tuning
 * values come first, and then to GetPipePing, which judges by interface class, pipe type and USB
 * version. VerifyAutoComplete is a separate decision that also needs the IRQL. Nothing here
 * changes the request, and a decision left at its defaults means waiting without limit.
 */
#include "drivers/usbforward/PendingRules.h"

#include "drivers/common/RegistryKey.h"
#include "drivers/common/UString.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "drivers/usbforward/UsbIoctls.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/Usb.h"

namespace pemk {

using ksim::Irp;
using ksim::usb::PipeType;
using ksim::usb::UrbFunction;

namespace {

bool IsIdleNotification(Irp* irp) {
  const ksim::IoStackLocation* stack = ksim::io::GetCurrentIrpStackLocation(irp);
  return stack->major_function == ksim::MajorFunction::kInternalDeviceControl &&
         stack->parameters.device_io_control.io_control_code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
}

// The first three vendor functions are tested as a numeric run; kVendorOther lies outside it and
// needs its own test.
bool IsVendor(uint16_t function) {
  return (function >= UrbFunction::kVendorDevice && function <= UrbFunction::kVendorEndpoint) ||
         function == UrbFunction::kVendorOther;
}

// The bulk rule for one direction, from its three tuning values.
void BulkRule(bool pending, bool not_pending, int32_t manual, int32_t deferred,
              const ForwardTuning& tuning, const ForwardDevice& device, uint64_t pipe,
              PendingDecision* decision) {
  // Pending wins when both flags are set, and the deferred count is then ignored.
  if (pending) {
    decision->Pend = true;
    decision->ManualPending = manual != 0;
  } else if (not_pending) {
    // A deferred value of 25 gives 25 ticks, or 200 ms; zero leaves the wait unlimited. The pipe's
    // own rule is not consulted.
    decision->ManualPending = manual != 0;
    if (deferred) decision->Countdown = deferred;
  } else {
    GetPipePing(tuning, device, pipe, decision);
  }
}

}  // namespace

void ForwardTuning::Read(const ksim::UnicodeString* registry_path) {
  if (!registry_path) return;
  ksim::UnicodeString parameters = ksim::MakeUnicodeString(u"\\Parameters");
  CUString path;
  path.Assign(*registry_path);
  path.Append(parameters);
  CRegistryKey key;
  if (!ksim::NtSuccess(key.Open(path))) return;
  // Each row fills one target, a flag or a number, and leaves the other pointer null. The names
  // are matched against the registry exactly as spelled here.
  struct {
    const ksim::Wchar* value;
    bool* flag;
    int32_t* number;
  } const kValues[] = {
      {u"BulkOutAutoComplete", &m_bBulkOutAutoComplete, nullptr},
      {u"BulkOutPending", &m_bBulkOutPending, nullptr},
      {u"BulkOutNotPending", &m_bBulkOutNotPending, nullptr},
      {u"PrinterPending", &m_bPrinterPending, nullptr},
      {u"BulkInPending", &m_bBulkInPending, nullptr},
      {u"BulkInNotPending", &m_bBulkInNotPending, nullptr},
      {u"BulkInAutoRepeat", &m_bBulkAutoInRepeat, nullptr},
      {u"BulkAutoInRepeatCount", nullptr, &m_iBulkAutoInRepeatCount},
      {u"BulkInDeferredPending", nullptr, &m_bBulkInDeferredPending},
      {u"BulkOutDeferredPending", nullptr, &m_bBulkOutDeferredPending},
      {u"BulkInManualPending", nullptr, &m_bBulkInManualPending},
      {u"BulkOutMnaulPending", nullptr, &m_bBulkOutMnaulPending},
      {u"InterruptStictOrder", &m_InterruptStictOrder, nullptr},
  };
  for (const auto& entry : kValues) {
    int32_t value = 0;
    // A value that is absent or not a DWORD leaves its member alone, so one bad value does not
    // stop the rest from being read.
    if (!ksim::NtSuccess(key.QueryDword(entry.value, &value))) continue;
    if (entry.flag) *entry.flag = value != 0;
    if (entry.number) *entry.number = value;
  }
}

void GetPipePing(const ForwardTuning& tuning, const ForwardDevice& device, uint64_t pipe_handle,
                 PendingDecision* decision) {
  PipeLookup pipe = device.Interfaces ? device.Interfaces->Lookup(pipe_handle) : PipeLookup{};
  // An unknown pipe leaves the decision as it came in, which from UrbPending means an unlimited
  // wait.
  if (!pipe.Found) return;
  // HID and smart card interfaces pend whatever the pipe type. This comes before the
  // SmartCardClass test below, which therefore affects interrupt pipes on interfaces of other
  // classes.
  if (pipe.Class == 0x03 || pipe.Class == 0x0B) {
    decision->Pend = true;
    return;
  }
  bool in = (pipe.EndpointAddress & 0x80) != 0;
  switch (pipe.PipeType) {
    case PipeType::kBulk:
      if (pipe.Class == 0x08) {
        decision->Pend = true;
      } else if (pipe.Class == 0x07 && !tuning.m_bPrinterPending) {
        // Waited for without limit.
      } else if (device.UsbVersion < 0x200) {
        // Devices below USB 2.0 get 3 ticks, 24 ms, in either direction and whether or not the
        // pipe is paired.
        decision->Countdown = 3;
        decision->ManualPending = true;
      } else {
        // At 2.0 and above, OUT 0x01 next to IN 0x81 is waited for 10 ticks, 80 ms, and an
        // unpaired OUT without limit. An IN pipe pends as well. A printer gets here too once
        // m_bPrinterPending is set.
        decision->ManualPending = true;
        decision->Pend = in;
        decision->Countdown = pipe.Paired ? 10 : 0;
      }
      return;
    case PipeType::kInterrupt:
      if (device.SmartCardClass) {
        decision->Countdown = 3;
        decision->ManualPending = true;
      } else {
        decision->Pend = true;
      }
      return;
    default:
      return;
  }
}

PendingDecision UrbPending(const ForwardTuning& tuning, const ForwardDevice& device, Irp* irp) {
  PendingDecision decision;
  const ksim::usb::Urb* urb = SubmittedUrb(irp);
  // Of the requests that carry no URB, just the idle notification pends; others, such as a port
  // status query, are waited for.
  if (!urb) {
    decision.Pend = IsIdleNotification(irp);
    return decision;
  }
  uint16_t function = urb->hdr.function;
  switch (function) {
    case UrbFunction::kSelectConfiguration:
      // 100 ticks are 800 ms.
      decision.Countdown = 100;
      decision.ManualPending = true;
      break;
    case UrbFunction::kControlTransfer:
      if (ksim::usb::TransfersIn(urb)) {
        decision.Pend = true;
      } else {
        decision.ManualPending = true;
      }
      break;
    case UrbFunction::kBulkOrInterruptTransfer:
      // The tuning set is chosen by the URB's own direction, while GetPipePing takes the direction
      // from the endpoint address.
      if (ksim::usb::TransfersIn(urb)) {
        BulkRule(tuning.m_bBulkInPending, tuning.m_bBulkInNotPending, tuning.m_bBulkInManualPending,
                 tuning.m_bBulkInDeferredPending, tuning, device, urb->bulk.pipe_handle, &decision);
      } else {
        BulkRule(tuning.m_bBulkOutPending, tuning.m_bBulkOutNotPending,
                 tuning.m_bBulkOutMnaulPending, tuning.m_bBulkOutDeferredPending, tuning, device,
                 urb->bulk.pipe_handle, &decision);
      }
      break;
    case UrbFunction::kIsochTransfer:
      decision.Isochronous = true;
      decision.Pend = true;
      break;
    case UrbFunction::kGetDescriptorFromDevice:
    case UrbFunction::kGetDescriptorFromEndpoint:
    case UrbFunction::kGetDescriptorFromInterface:
      // 5000 ticks are 40 seconds.
      decision.Countdown = 5000;
      break;
    case UrbFunction::kClassDevice:
    case UrbFunction::kClassInterface:
    case UrbFunction::kClassEndpoint:
    case UrbFunction::kClassOther:
      decision.Pend = true;
      break;
    default:
      if (IsVendor(function)) {
        decision.ManualPending = true;
        // A vendor IN transfer pends unless it accepts a short answer; with kShortTransferOk it is
        // waited for like a vendor OUT.
        decision.Pend = ksim::usb::TransfersIn(urb) &&
                        !(urb->transfer.transfer_flags & ksim::usb::TransferFlags::kShortTransferOk);
      }
      break;
  }
  return decision;
}

LocalCompletion VerifyAutoComplete(const ForwardTuning& tuning, const ForwardDevice& device,
                                   Irp* irp, ksim::Irql irql) {
  const ksim::usb::Urb* urb = SubmittedUrb(irp);
  // The class veto comes first and overrides every local completion below, frame numbers included.
  if (device.NoAutoCompleteClass || !urb) return LocalCompletion::kNone;
  uint16_t function = urb->hdr.function;
  if (function == UrbFunction::kGetCurrentFrameNumber) {
    return irql == ksim::kDispatchLevel ? LocalCompletion::kFrameNumber : LocalCompletion::kNone;
  }
  if (function == UrbFunction::kBulkOrInterruptTransfer && tuning.m_bBulkOutAutoComplete) {
    // An unknown pipe counts as OUT.
    PipeLookup pipe =
        device.Interfaces ? device.Interfaces->Lookup(urb->bulk.pipe_handle) : PipeLookup{};
    // A pipe that is not found has address 0, so bit 0x80 is clear. The pipe type is not tested,
    // so interrupt OUT transfers complete here too.
    if (!(pipe.EndpointAddress & 0x80)) return LocalCompletion::kSuccess;
  }
  // Vendor OUT requests need no tuning value. A bulk IN transfer also reaches this test, fails it
  // and ends as kNone.
  if (IsVendor(function) && !ksim::usb::TransfersIn(urb)) return LocalCompletion::kSuccess;
  return LocalCompletion::kNone;
}

}  // namespace pemk
