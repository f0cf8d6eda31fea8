/*
 * Stands in for a USB device whose URB requests are carried elsewhere as records. The dispatch
 * routine passes URBs to Forward, which numbers each IRP, keeps it in a waiting map and submits
 * its record; Answer finds the IRP by that number, copies the result back and completes it. An
 * answer, a cancel and FailWaiting may compete for one IRP, and whichever removes it from the map
 * under the mutex is the one that completes it. PnP requests are answered locally.
 */
#include "drivers/usbforward/testing/VirtualDevice.h"

#include <cstring>
#include <string>

#include "drivers/common/IrpSave.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Answers.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"
#include "platform/kernel/usb/Usb.h"

namespace pemk {
namespace testing {

using namespace ksim;

namespace {

constexpr uint32_t kTag = MakeTag("Vdev");
// The dispatch and cancel routines are plain functions without a context, so they reach the device
// through this pointer. It holds one device at a time: the last one constructed.
VirtualDevice* g_current = nullptr;

uint64_t Text(const std::u16string& text) { return ksim::PagedText(text, kTag); }

NtStatus Complete(Irp* irp, NtStatus result, uint64_t information) {
  return ksim::CompleteWith(irp, result, information);
}

// Sends URBs to the current device and answers PnP requests itself. Any other request succeeds
// with no data, and so does an URB when there is no current device.
NtStatus VirtualDispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function == MajorFunction::kInternalDeviceControl &&
      stack->parameters.device_io_control.io_control_code == usb::kIoctlInternalSubmitUrb &&
      g_current) {
    return g_current->Forward(irp);
  }
  if (stack->major_function != MajorFunction::kPnp) return Complete(irp, status::kSuccess, 0);
  switch (stack->minor_function) {
    case PnpMinor::kQueryId: {
      const std::u16string ids[] = {u"USB\\VID_FEE0&PID_0001", u"USB\\VID_FEE0&PID_0001",
                                    u"USB\\Class_FF", u"VIRTUAL1"};
      uint32_t type = stack->parameters.query_id.id_type;
      // The id type indexes the four strings, so 3 gives VIRTUAL1. A higher type is completed with
      // the status it came with.
      if (type > 3) return Complete(irp, irp->io_status.status, irp->io_status.information);
      return Complete(irp, status::kSuccess, Text(ids[type]));
    }
    case PnpMinor::kRemoveDevice:
      // Completed before the device object is deleted. The result is returned as a constant
      // because the IRP may no longer be read after completion.
      Complete(irp, status::kSuccess, 0);
      io::DeleteDevice(device);
      return status::kSuccess;
    case PnpMinor::kStartDevice:
    case PnpMinor::kQueryCapabilities:
    case PnpMinor::kSurpriseRemoval:
    case PnpMinor::kQueryPnpDeviceState:
      return Complete(irp, status::kSuccess, irp->io_status.information);
    default:
      // An unhandled PnP request keeps its incoming status, which is how a bus driver shows that
      // it did not handle it.
      return Complete(irp, irp->io_status.status, irp->io_status.information);
  }
}

}  // namespace

NtStatus VirtualDeviceEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &VirtualDispatch;
  return status::kSuccess;
}

VirtualDevice::VirtualDevice(DriverObject* driver, DeviceObject* real, bool sender32)
    : driver_(driver),
      executor_(std::make_unique<RecordExecutor>(
          real, [this](std::vector<uint8_t> answer) { Answer(answer); }, sender32)),
      submit_([this](const std::vector<uint8_t>& record) { executor_->Submit(record); }) {
  g_current = this;
}

VirtualDevice::VirtualDevice(DriverObject* driver, Submit submit)
    : driver_(driver), submit_(std::move(submit)) {
  g_current = this;
}

VirtualDevice::~VirtualDevice() { g_current = nullptr; }

bool VirtualDevice::Add() {
  DeviceObject* pdo = nullptr;
  if (!NtSuccess(io::CreateDevice(driver_, 0, nullptr, DeviceType::kUsb, 0, false, &pdo))) {
    return false;
  }
  // The I/O manager clears this flag only for devices created in DriverEntry; while it is set,
  // nothing can attach to the device.
  pdo->flags &= ~DeviceFlags::kDeviceInitializing;
  Kernel::Current()->pnp().AddRootDevice(pdo);
  Kernel::Current()->pnp().Flush();
  return true;
}

NtStatus VirtualDevice::Forward(Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  usb::Urb* urb = SubmittedUrb(irp);
  // Must precede UrbFillBuffer: it may fill in a missing Length of a SELECT_INTERFACE, and the
  // size depends on the direction. A 100-byte OUT transfer adds 100 bytes to the URB, an IN
  // transfer on a known pipe none.
  uint32_t size = UrbBufferSize(urb, &interfaces_, nullptr);
  std::vector<uint8_t> record(sizeof(IRP_SAVE) + size);
  IRP_SAVE header{};
  header.Length = header.TotalLength = static_cast<uint32_t>(record.size());
  header.Flags = IRP_SAVE_X64;
  header.Status = ToU32(irp->io_status.status);
  header.Information = static_cast<uint32_t>(irp->io_status.information);
  header.MajorFunction = stack->major_function;
  header.MinorFunction = stack->minor_function;
  memcpy(header.Parameters, stack->parameters.words, sizeof(header.Parameters));
  header.DataLength = size;
  UrbFillBuffer(urb, record.data() + sizeof(header), size);
  // Marked before the IRP enters the map, because from then on another thread may complete it.
  io::MarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    header.IrpNumber = ++next_number_;
    waiting_[header.IrpNumber] = irp;
  }
  // Written only now because the number is given under the lock.
  memcpy(record.data(), &header, sizeof(header));
  // Lets the cancel path find the map entry from the IRP alone.
  irp->driver_context[0] = reinterpret_cast<void*>(uintptr_t{header.IrpNumber});
  io::SetCancelRoutine(irp, &VirtualDevice::Cancel);
  // The IRP may have been cancelled before its routine was set, in which case nobody would call
  // it. Getting the routine back here means it has not run and the cancel is ours to do; null
  // means it is already running.
  if (irp->cancel && io::SetCancelRoutine(irp, nullptr)) {
    CancelWaiting(irp);
    return status::kPending;
  }
  submit_(record);
  return status::kPending;
}

void VirtualDevice::Cancel(DeviceObject*, Irp* irp) {
  // The I/O manager calls this with the cancel spin lock held. It is released first, as the IRP is
  // completed further on.
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  if (g_current) g_current->CancelWaiting(irp);
}

void VirtualDevice::CancelWaiting(Irp* irp) {
  uint32_t number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(irp->driver_context[0]));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_.erase(number)) return;  // the answer is completing it
  }
  IRP_SAVE notice{};
  notice.Length = notice.TotalLength = sizeof(notice);
  notice.Flags = IRP_SAVE_X64;
  notice.IrpNumber = number;
  notice.Cancel = 1;
  std::vector<uint8_t> record(sizeof(notice));
  memcpy(record.data(), &notice, sizeof(notice));
  // Sent with the mutex released, since submitting can lead straight to Answer, which takes the
  // same mutex.
  submit_(record);
  usb::Urb* urb = SubmittedUrb(irp);
  urb->hdr.status = usb::UsbdStatus::kCanceled;
  urb->transfer.transfer_buffer_length = 0;
  irp->io_status.status = status::kCancelled;
  io::CompleteRequest(irp, kIoNoIncrement);
}

void VirtualDevice::Answer(const std::vector<uint8_t>& answer) {
  IRP_SAVE header;
  memcpy(&header, answer.data(), sizeof(header));
  Irp* irp = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(header.IrpNumber);
    if (it == waiting_.end()) return;  // cancelled meanwhile
    irp = it->second;
    waiting_.erase(it);
  }
  // A cancel routine already running finds nothing left to do.
  io::SetCancelRoutine(irp, nullptr);
  // Done before the IRP is completed, after which the URB is the caller's again. The answer to a
  // selection also updates the interface table that later calls to UrbBufferSize use.
  UrbFillNewData(SubmittedUrb(irp), answer.data() + sizeof(header), header.DataLength, &interfaces_,
                 &usb_version_);
  irp->io_status.status = NtStatus{header.Status};
  irp->io_status.information = header.Information;
  io::CompleteRequest(irp, kIoNoIncrement);
}

void VirtualDevice::FailWaiting() {
  std::map<uint32_t, Irp*> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes all waiting IRPs in one step, so a late answer or cancel finds no entry and leaves
    // them alone. They are completed outside the lock because a completion routine may send a new
    // request, and Forward needs the mutex; such a request is not failed here.
    waiting.swap(waiting_);
  }
  for (auto& [number, irp] : waiting) {
    io::SetCancelRoutine(irp, nullptr);
    usb::Urb* urb = SubmittedUrb(irp);
    urb->hdr.status = usb::UsbdStatus::kDeviceGone;
    if (usb::UrbHasTransferBuffer(urb->hdr.function)) urb->transfer.transfer_buffer_length = 0;
    irp->io_status.status = status::kNoSuchDevice;
    io::CompleteRequest(irp, kIoNoIncrement);
  }
}

}  // namespace testing
}  // namespace pemk
