#include "drivers/usbforward/testing/RecordExecutor.h"

#include <algorithm>
#include <cstring>

#include "drivers/common/IrpSave.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"
#include "platform/kernel/usb/Usb.h"

namespace pemk {
namespace testing {

using ksim::Irp;
using ksim::NtStatus;
using ksim::usb::UrbFunction;
namespace usb = ksim::usb;
namespace io = ksim::io;

struct RecordExecutor::Request {
  RecordExecutor* owner;
  IRP_SAVE header;
  std::vector<uint8_t> urb;     // the rebuilt URB (zeroed room after it)
  std::vector<uint8_t> buffer;  // transfer bytes or the configuration descriptor
  uint32_t urb_length;
  Irp* irp;
};

namespace {

bool Between(uint16_t f, uint16_t low, uint16_t high) { return f >= low && f <= high; }

// The answer's transfer bytes after the URB: how many of the completed
// URB's TransferBufferLength go back.
bool AnswersWithBytes(uint16_t f, const usb::Urb* urb, uint8_t endpoint) {
  bool in = (urb->transfer.transfer_flags & usb::TransferFlags::kDirectionIn) != 0;
  if (f == UrbFunction::kBulkOrInterruptTransfer) return (endpoint & 0x80) != 0;
  if (f == UrbFunction::kControlTransfer || f == UrbFunction::kGetDescriptorFromDevice ||
      f == UrbFunction::kSetDescriptorToDevice ||
      Between(f, UrbFunction::kGetStatusFromDevice, UrbFunction::kGetStatusFromEndpoint) ||
      f == UrbFunction::kGetStatusFromOther ||
      Between(f, UrbFunction::kGetDescriptorFromEndpoint, UrbFunction::kGetMsFeatureDescriptor)) {
    return true;
  }
  if (Between(f, UrbFunction::kVendorDevice, UrbFunction::kClassEndpoint) ||
      f == UrbFunction::kClassOther || f == UrbFunction::kVendorOther) {
    return in;
  }
  return false;
}

}  // namespace

RecordExecutor::RecordExecutor(ksim::DeviceObject* device, Answer answer)
    : device_(device), answer_(std::move(answer)) {}

RecordExecutor::~RecordExecutor() = default;

size_t RecordExecutor::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.size();
}

void RecordExecutor::Gone() {
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
}

void RecordExecutor::Refuse(const std::vector<uint8_t>& record, NtStatus status,
                            uint32_t usbd_status) {
  IRP_SAVE header;
  memcpy(&header, record.data(), sizeof(header));
  if (header.Flags & IRP_SAVE_NO_ANSWER) return;
  const uint8_t* data = record.data() + sizeof(header);
  uint32_t data_length =
      std::min<uint32_t>(header.DataLength, static_cast<uint32_t>(record.size() - sizeof(header)));
  uint32_t urb_length = 0;
  if (header.MajorFunction == ksim::MajorFunction::kInternalDeviceControl &&
      static_cast<uint32_t>(header.Parameters[2]) == usb::kIoctlInternalSubmitUrb &&
      data_length >= sizeof(usb::UrbHeader)) {
    urb_length = std::min<uint32_t>(data[0] | data[1] << 8, data_length);
  }
  header.Status = ksim::ToU32(status);
  header.Information = 0;
  header.DataLength = urb_length;
  header.Length = header.TotalLength = sizeof(header) + urb_length;
  std::vector<uint8_t> answer(header.Length);
  memcpy(answer.data(), &header, sizeof(header));
  if (urb_length) {
    uint8_t* urb = answer.data() + sizeof(header);
    memcpy(urb, data, urb_length);
    if (urb_length >= 8) memcpy(urb + 4, &usbd_status, 4);
    auto* transfer = reinterpret_cast<usb::UrbTransfer*>(urb);
    if (urb_length >= sizeof(usb::UrbTransfer) && usb::UrbHasTransferBuffer(transfer->hdr.function)) {
      transfer->transfer_buffer_length = 0;
    }
  }
  answer_(std::move(answer));
}

void RecordExecutor::Submit(const std::vector<uint8_t>& record) {
  if (record.size() < sizeof(IRP_SAVE)) return;
  IRP_SAVE header;
  memcpy(&header, record.data(), sizeof(header));
  if (header.Cancel) {
    Irp* irp = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = running_.find(header.IrpNumber);
      if (it != running_.end()) irp = it->second->irp;
    }
    if (irp) io::CancelIrp(irp);
    return;
  }
  bool gone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone = gone_;
  }
  if (gone) {
    Refuse(record, ksim::status::kNoSuchDevice, usb::UsbdStatus::kDeviceGone);
    return;
  }
  const uint8_t* data = record.data() + sizeof(header);
  uint32_t data_length = std::min<uint32_t>(header.DataLength, static_cast<uint32_t>(record.size() - sizeof(header)));
  uint32_t code = static_cast<uint32_t>(header.Parameters[2]);
  if (header.MajorFunction != ksim::MajorFunction::kInternalDeviceControl ||
      code != usb::kIoctlInternalSubmitUrb || data_length < sizeof(usb::UrbHeader)) {
    Refuse(record, ksim::status::kNotSupported, usb::UsbdStatus::kInvalidUrbFunction);
    return;
  }
  auto request = std::make_unique<Request>();
  request->owner = this;
  request->header = header;
  uint16_t urb_length = static_cast<uint16_t>(data[0] | data[1] << 8);
  if (urb_length > data_length || urb_length < sizeof(usb::UrbHeader)) {
    Refuse(record, ksim::status::kInvalidParameter, usb::UsbdStatus::kInvalidParameter);
    return;
  }
  request->urb_length = urb_length;
  request->urb.assign(std::max<size_t>(2u * urb_length, sizeof(usb::Urb)), 0);
  memcpy(request->urb.data(), data, urb_length);
  auto* urb = reinterpret_cast<usb::Urb*>(request->urb.data());
  const uint8_t* follows = data + urb_length;
  uint32_t follows_length = data_length - urb_length;
  uint16_t f = urb->hdr.function;
  if (f == UrbFunction::kSelectConfiguration) {
    if (urb->select_configuration.configuration_descriptor) {
      request->buffer.assign(follows, follows + follows_length);
      request->buffer.resize(follows_length + 16);
      urb->select_configuration.configuration_descriptor = request->buffer.data();
    }
  } else if (usb::UrbHasTransferBuffer(f) &&
             (urb->transfer.transfer_buffer || urb->transfer.transfer_buffer_mdl)) {
    uint32_t length = urb->transfer.transfer_buffer_length;
    request->buffer.assign(length + 16, 0);
    if (follows_length >= length) memcpy(request->buffer.data(), follows, length);
    urb->transfer.transfer_buffer = request->buffer.data();
    urb->transfer.transfer_buffer_mdl = nullptr;
  }
  Irp* irp = io::AllocateIrp(device_->stack_size, false);
  if (!irp) {
    Refuse(record, ksim::status::kInsufficientResources, usb::UsbdStatus::kInvalidParameter);
    return;
  }
  request->irp = irp;
  ksim::IoStackLocation* next = io::GetNextIrpStackLocation(irp);
  next->major_function = ksim::MajorFunction::kInternalDeviceControl;
  next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
  next->parameters.others.argument1 = urb;
  Request* raw = request.release();
  io::SetCompletionRoutine(irp, &RecordExecutor::Completed, raw, true, true, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_[header.IrpNumber] = raw;
  }
  io::CallDriver(device_, irp);
}

NtStatus RecordExecutor::Completed(ksim::DeviceObject*, Irp*, void* context) {
  auto* request = static_cast<Request*>(context);
  request->owner->Finish(request);
  return ksim::status::kMoreProcessingRequired;
}

void RecordExecutor::Finish(Request* raw) {
  std::unique_ptr<Request> request(raw);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(request->header.IrpNumber);
    if (it != running_.end() && it->second == raw) running_.erase(it);
  }
  auto* urb = reinterpret_cast<usb::Urb*>(request->urb.data());
  uint16_t f = urb->hdr.function;
  bool ok = ksim::NtSuccess(request->irp->io_status.status);
  if (f == UrbFunction::kSelectConfiguration && ok && urb->select_configuration.configuration_descriptor) {
    interfaces_.InitInterfaceInfo(&urb->select_configuration.interface,
                                  urb->select_configuration.configuration_descriptor[4],
                                  request->urb.data() + request->urb_length);
  } else if (f == UrbFunction::kSelectInterface && ok) {
    interfaces_.SetNewInterface(&urb->select_interface.interface);
  }
  uint32_t bytes = 0;
  if (usb::UrbHasTransferBuffer(f) && request->urb_length >= sizeof(usb::UrbTransfer)) {
    uint8_t endpoint = f == UrbFunction::kBulkOrInterruptTransfer
                           ? interfaces_.Lookup(urb->bulk.pipe_handle).EndpointAddress
                           : 0;
    if (AnswersWithBytes(f, urb, endpoint)) {
      bytes = std::min<uint32_t>(urb->transfer.transfer_buffer_length,
                                 static_cast<uint32_t>(request->buffer.size()));
    }
  }
  IRP_SAVE header = request->header;
  header.Status = ksim::ToU32(request->irp->io_status.status);
  header.Information = request->irp->io_status.information;
  header.Cancel = request->irp->cancel ? 1 : 0;
  header.DataLength = request->urb_length + bytes;
  header.Length = header.TotalLength = sizeof(header) + header.DataLength;
  io::FreeIrp(request->irp);
  if (header.Flags & IRP_SAVE_NO_ANSWER) return;
  std::vector<uint8_t> answer(header.Length);
  memcpy(answer.data(), &header, sizeof(header));
  memcpy(answer.data() + sizeof(header), urb, request->urb_length);
  if (bytes) memcpy(answer.data() + sizeof(header) + request->urb_length, request->buffer.data(), bytes);
  answer_(std::move(answer));
}

}  // namespace testing
}  // namespace pemk
