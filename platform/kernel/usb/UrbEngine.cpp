/*
 * Runs USB requests against a device model. Submit checks a URB and either answers it at once or
 * passes it to StartTransfer, which enters it in the pending table and hands it to the model. From
 * there the model's completion and the IRP's cancellation race; Claim picks one winner, which
 * queues a DPC that writes the results and completes the IRP. SELECT_CONFIGURATION fills the table
 * in which pipe handles are looked up, so it has to come before any pipe transfer. One mutex
 * guards both tables, the presence flag and the claims.
 */
#include "platform/kernel/usb/UrbEngine.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/kernel/Io.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"

namespace ksim {
namespace usbsim {

using usb::UrbFunction;
using usb::UsbdStatus;

// One transfer handed to the model: owned by the pending table until the
// done or the cancel path claims it, then by its DPC.
struct UrbTransferState {
  // Queued once at most, by whoever wins Claim.
  Dpc dpc;
  UrbEngine* engine;
  Irp* irp;
  usb::Urb* urb;
  // Valid only once `submitted` is set; both change together under the engine's mutex.
  uint64_t model_id = 0;
  bool submitted = false;
  // Goes from false to true once, in Claim; whoever made the change must see the IRP completed.
  bool claimed = false;
  // Set by CancelRoutine when it runs before the model's id is known; StartTransfer then does the
  // cancelling.
  bool cancel_asked = false;
  Completion result;
  std::shared_ptr<UrbTransferState> self;  // held while the DPC is queued
};

namespace {

// Several USB errors fold into one NTSTATUS: a stall, for one, becomes kUnsuccessful. The exact
// cause stays readable in the URB header.
NtStatus NtStatusOf(uint32_t usbd_status) {
  switch (usbd_status) {
    case UsbdStatus::kSuccess: return status::kSuccess;
    case UsbdStatus::kCanceled: return status::kCancelled;
    case UsbdStatus::kDeviceGone: return status::kNoSuchDevice;
    case UsbdStatus::kInvalidParameter:
    case UsbdStatus::kInvalidPipeHandle:
    case UsbdStatus::kInvalidUrbFunction: return status::kInvalidParameter;
    default: return status::kUnsuccessful;
  }
}

// May be null, which Submit refuses before anything else looks at the URB.
usb::Urb* UrbOf(Irp* irp) {
  return static_cast<usb::Urb*>(io::GetCurrentIrpStackLocation(irp)->parameters.others.argument1);
}

// Where a transfer's bytes are: the buffer, else the MDL's system address.
uint8_t* TransferBytes(usb::UrbTransfer* transfer) {
  // The plain buffer wins if both are given.
  if (transfer->transfer_buffer) return static_cast<uint8_t*>(transfer->transfer_buffer);
  // An MDL shorter than the transfer gives null, which StartTransfer refuses unless the length is
  // zero.
  if (transfer->transfer_buffer_mdl &&
      transfer->transfer_buffer_mdl->byte_count >= transfer->transfer_buffer_length) {
    return static_cast<uint8_t*>(mm::GetSystemAddressForMdlSafe(transfer->transfer_buffer_mdl, 16));
  }
  return nullptr;
}

// The setup packet the control functions stand for (recipient from the
// function's place in its group of three).
bool SetupFor(usb::Urb* urb, SetupPacket* setup) {
  uint16_t function = urb->hdr.function;
  bool in = (urb->transfer.transfer_flags & usb::TransferFlags::kDirectionIn) != 0;
  // wLength has 16 bits, so a larger length is clamped: 0x12345 becomes 0xFFFF.
  uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(urb->transfer.transfer_buffer_length, 0xFFFF));
  // Builds bmRequestType from its parts: a vendor IN request to an endpoint is 0x80 | 2 << 5 | 2 =
  // 0xC2.
  auto make = [&](uint8_t direction, uint8_t type, uint8_t recipient, uint8_t request,
                  uint16_t value, uint16_t index) {
    *setup = SetupPacket{static_cast<uint8_t>(direction | (type << 5) | recipient), request, value,
                         index, length};
    return true;
  };
  switch (function) {
    case UrbFunction::kControlTransfer:
    case UrbFunction::kControlTransferEx:
      // The caller's eight bytes are taken as they are, direction and length included, so the
      // transfer flags play no part.
      memcpy(setup, function == UrbFunction::kControlTransfer
                        ? urb->control.setup_packet
                        : reinterpret_cast<usb::UrbControlTransferEx*>(urb)->setup_packet,
             8);
      return true;
    case UrbFunction::kGetDescriptorFromDevice:
    case UrbFunction::kGetDescriptorFromInterface:
    case UrbFunction::kGetDescriptorFromEndpoint: {
      uint8_t recipient = function == UrbFunction::kGetDescriptorFromDevice      ? 0
                          : function == UrbFunction::kGetDescriptorFromInterface ? 1
                                                                                 : 2;
      // The type is the high byte of wValue and the index the low one: type 2, index 0 gives
      // 0x0200. The direction is fixed as IN, whatever the flags say.
      return make(0x80, 0, recipient, usb::StandardRequest::kGetDescriptor,
                  static_cast<uint16_t>(urb->descriptor.descriptor_type << 8 | urb->descriptor.index),
                  urb->descriptor.language_id);
    }
    case UrbFunction::kGetStatusFromDevice:
    case UrbFunction::kGetStatusFromInterface:
    case UrbFunction::kGetStatusFromEndpoint:
      // 0x13, 0x14 and 0x15 give recipients 0, 1 and 2; the feature requests below work the same
      // way.
      return make(0x80, 0, static_cast<uint8_t>(function - UrbFunction::kGetStatusFromDevice),
                  usb::StandardRequest::kGetStatus, 0, urb->get_status.index);
    case UrbFunction::kSetFeatureToDevice:
    case UrbFunction::kSetFeatureToInterface:
    case UrbFunction::kSetFeatureToEndpoint:
      return make(0, 0, static_cast<uint8_t>(function - UrbFunction::kSetFeatureToDevice),
                  usb::StandardRequest::kSetFeature, urb->feature.feature_selector,
                  urb->feature.index);
    case UrbFunction::kClearFeatureToDevice:
    case UrbFunction::kClearFeatureToInterface:
    case UrbFunction::kClearFeatureToEndpoint:
      return make(0, 0, static_cast<uint8_t>(function - UrbFunction::kClearFeatureToDevice),
                  usb::StandardRequest::kClearFeature, urb->feature.feature_selector,
                  urb->feature.index);
    case UrbFunction::kGetConfiguration:
      return make(0x80, 0, 0, usb::StandardRequest::kGetConfiguration, 0, 0);
    case UrbFunction::kGetInterface:
      return make(0x80, 0, 1, usb::StandardRequest::kGetInterface, 0, urb->get_status.index);
    case UrbFunction::kVendorDevice:
    case UrbFunction::kVendorInterface:
    case UrbFunction::kVendorEndpoint:
    case UrbFunction::kClassDevice:
    case UrbFunction::kClassInterface:
    case UrbFunction::kClassEndpoint:
    case UrbFunction::kVendorOther:
    case UrbFunction::kClassOther: {
      bool vendor = function <= UrbFunction::kVendorEndpoint || function == UrbFunction::kVendorOther;
      uint8_t recipient = function == UrbFunction::kVendorOther || function == UrbFunction::kClassOther
                              ? 3
                              : static_cast<uint8_t>((function - UrbFunction::kVendorDevice) % 3);
      return make(in ? 0x80 : 0, vendor ? 2 : 1, recipient, urb->vendor.request, urb->vendor.value,
                  urb->vendor.index);
    }
    default:
      return false;
  }
}

}  // namespace

UrbEngine::UrbEngine(std::shared_ptr<DeviceModel> model, uint32_t number)
    : model_(std::move(model)), number_(number) {}

UrbEngine::~UrbEngine() = default;

// Returns 0xFF for an unknown handle; no endpoint address has that value, since bits 4 to 6 of one
// are reserved as zero. It takes the mutex, so the caller must not hold it.
uint8_t UrbEngine::EndpointOf(uint64_t pipe_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pipes_.find(pipe_handle);
  return it == pipes_.end() ? 0xFF : it->second;
}

// Ends a request that never entered the pending table. The IRP and its URB must not be touched
// after CompleteRequest, hence the status is returned from the parameter.
NtStatus UrbEngine::CompleteNow(Irp* irp, NtStatus result, uint32_t usbd_status) {
  if (usb::Urb* urb = UrbOf(irp)) {
    urb->hdr.status = usbd_status;
    // A failed transfer reports zero bytes, but only if the URB is long enough to have the length
    // field: being too short may be the very reason it failed.
    if (!NtSuccess(result) && usb::UrbHasTransferBuffer(urb->hdr.function) &&
        urb->hdr.length >= sizeof(usb::UrbTransfer)) {
      urb->transfer.transfer_buffer_length = 0;
    }
  }
  irp->io_status.status = result;
  io::CompleteRequest(irp, kIoNoIncrement);
  return result;
}

NtStatus UrbEngine::Submit(Irp* irp) {
  usb::Urb* urb = UrbOf(irp);
  if (!urb) return CompleteNow(irp, status::kInvalidParameter, UsbdStatus::kInvalidParameter);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_) return CompleteNow(irp, status::kNoSuchDevice, UsbdStatus::kDeviceGone);
  }
  uint16_t function = urb->hdr.function;
  // The least length that lets the code below read its fields. SELECT_CONFIGURATION needs only the
  // 40 bytes before its interface record, because unconfiguring does without one; SELECT_INTERFACE
  // needs 32 + 24 = 56. A size of 0 means an unknown function.
  size_t needed = function == UrbFunction::kSelectConfiguration
                      ? offsetof(usb::UrbSelectConfiguration, interface)
                  : function == UrbFunction::kSelectInterface
                      ? offsetof(usb::UrbSelectInterface, interface) +
                            offsetof(usb::InterfaceInformation, pipes)
                      : usb::UrbSize(function, usb::UrbLayout::kNative, {}, 1);
  if (needed == 0) return CompleteNow(irp, status::kInvalidParameter, UsbdStatus::kInvalidUrbFunction);
  if (urb->hdr.length < needed) {
    return CompleteNow(irp, status::kInvalidParameter, UsbdStatus::kInvalidParameter);
  }
  switch (function) {
    case UrbFunction::kSelectConfiguration:
      return SelectConfiguration(irp);
    case UrbFunction::kGetCurrentFrameNumber:
      // Windows interrupt time counts 100 ns units, so this gives a count of 1 ms frames:
      // 25,000,000 becomes 2500.
      urb->get_current_frame_number.frame_number =
          static_cast<uint32_t>(ke::QueryInterruptTime() / 10000);
      return CompleteNow(irp, status::kSuccess, UsbdStatus::kSuccess);
    case UrbFunction::kAbortPipe:
    case UrbFunction::kSyncResetPipeAndClearStall:
    case UrbFunction::kSyncResetPipe:
    case UrbFunction::kSyncClearStall: {
      uint8_t endpoint = EndpointOf(urb->pipe_request.pipe_handle);
      if (endpoint == 0xFF) {
        return CompleteNow(irp, status::kInvalidParameter, UsbdStatus::kInvalidPipeHandle);
      }
      if (function == UrbFunction::kAbortPipe) {
        model_->Abort(endpoint);
      } else {
        // The reset and clear-stall functions are one operation to the model.
        model_->ClearHalt(endpoint);
      }
      return CompleteNow(irp, status::kSuccess, UsbdStatus::kSuccess);
    }
    case UrbFunction::kBulkOrInterruptTransfer:
    case UrbFunction::kIsochTransfer: {
      uint8_t endpoint = EndpointOf(urb->bulk.pipe_handle);
      if (endpoint == 0xFF) {
        return CompleteNow(irp, status::kInvalidParameter, UsbdStatus::kInvalidPipeHandle);
      }
      return StartTransfer(irp, endpoint, nullptr);
    }
    default: {
      SetupPacket setup;
      if (!SetupFor(urb, &setup)) {
        return CompleteNow(irp, status::kNotSupported, UsbdStatus::kInvalidUrbFunction);
      }
      return StartTransfer(irp, 0, &setup);
    }
  }
}

// Tells the model first and leaves the pipe table alone if it refuses. Then it walks the
// descriptor, filling the caller's interface records and the pipe table side by side.
NtStatus UrbEngine::SelectConfiguration(Irp* irp) {
  usb::UrbSelectConfiguration* select = &UrbOf(irp)->select_configuration;
  const uint8_t* descriptor = select->configuration_descriptor;
  // Byte 5 of the descriptor is bConfigurationValue; without a descriptor the value is 0, which
  // unconfigures the device.
  SetupPacket setup{0, usb::StandardRequest::kSetConfiguration,
                    static_cast<uint16_t>(descriptor ? descriptor[5] : 0), 0, 0};
  uint32_t usbd_status = UsbdStatus::kSuccess;
  // The callback writes to a local by reference, so this relies on the model calling it before
  // Control returns.
  model_->Control(setup, {}, [&](Completion done) { usbd_status = done.usbd_status; });
  if (usbd_status != UsbdStatus::kSuccess) return CompleteNow(irp, NtStatusOf(usbd_status), usbd_status);
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles from the earlier selection stop working here, even if the same configuration is chosen
  // again.
  pipes_.clear();
  if (!descriptor) return CompleteNow(irp, status::kSuccess, UsbdStatus::kSuccess);
  // Handles are 64-bit with the high bits set and distinct low halves, so a
  // lookup by the low 32 bits is really put to the test.
  auto handle = [this](uint64_t high) {
    // For device number 3 and counter 7, a pipe handle is 0xB1BEF00300000007. The counter is
    // shared by all kinds of handle and is not reset on a new selection.
    return high << 48 | 0x0000F00000000000ull | uint64_t{number_} << 32 | next_handle_++;
  };
  select->configuration_handle = handle(0xC0F1);
  // The caller's interface records, in the order of the descriptor's
  // interfaces, each with room for its pipes (its Length says how much).
  size_t total = static_cast<size_t>(descriptor[2] | descriptor[3] << 8);
  const uint8_t* end = reinterpret_cast<const uint8_t*>(select) + select->hdr.length;
  usb::InterfaceInformation* info = nullptr;
  auto fits = [end](const void* begin, size_t bytes) {
    return static_cast<const uint8_t*>(begin) + bytes <= end;
  };
  // Steps by each descriptor's own length byte; a zero there ends the walk, which could not
  // advance otherwise.
  for (size_t at = 0; at + 2 <= total && descriptor[at] != 0; at += descriptor[at]) {
    const uint8_t* d = descriptor + at;
    if (d[1] == usb::DescriptorType::kInterface && at + 9 <= total) {
      info = !info ? &select->interface
                   : reinterpret_cast<usb::InterfaceInformation*>(reinterpret_cast<uint8_t*>(info) +
                                                                  info->length);
      if (!fits(info, offsetof(usb::InterfaceInformation, pipes))) break;
      info->interface_number = d[2];
      info->alternate_setting = d[3];
      info->klass = d[5];
      info->sub_class = d[6];
      info->protocol = d[7];
      info->interface_handle = handle(0xF1F0);
      info->number_of_pipes = 0;
    } else if (d[1] == usb::DescriptorType::kEndpoint && info && at + 7 <= total) {
      usb::PipeInformation* pipe = &info->pipes[info->number_of_pipes];
      // Two bounds apply: the end of the URB, and the record's own length, which keeps a pipe from
      // running into the next record. A 48-byte record holds 24 + 24, one pipe; a second would
      // need 72 and is left out.
      if (!fits(pipe, sizeof(*pipe)) ||
          offsetof(usb::InterfaceInformation, pipes) + (info->number_of_pipes + 1) * sizeof(*pipe) >
              info->length) {
        continue;
      }
      pipe->endpoint_address = d[2];
      pipe->pipe_type = d[3] & 3;
      pipe->maximum_packet_size = static_cast<uint16_t>(d[4] | d[5] << 8);
      pipe->interval = d[6];
      pipe->pipe_handle = handle(0xB1BE);
      pipe->maximum_transfer_size = 64 * 1024;
      // This entry is what makes the handle usable: EndpointOf finds it for transfers, aborts and
      // resets.
      pipes_[pipe->pipe_handle] = d[2];
      ++info->number_of_pipes;
    }
  }
  return CompleteNow(irp, status::kSuccess, UsbdStatus::kSuccess);
}

// Starts a pipe transfer, or a control transfer when `setup` is given. Once the IRP is marked
// pending the answer is kPending whatever happens, and the real result comes through FinishDpc.
NtStatus UrbEngine::StartTransfer(Irp* irp, uint8_t endpoint, const SetupPacket* setup) {
  usb::Urb* urb = UrbOf(irp);
  usb::UrbTransfer* transfer = &urb->transfer;
  bool in = setup ? setup->in() : (endpoint & 0x80) != 0;
  uint32_t length = transfer->transfer_buffer_length;
  uint8_t* bytes = TransferBytes(transfer);
  if (length && !bytes) return CompleteNow(irp, status::kInvalidParameter, UsbdStatus::kInvalidParameter);
  std::vector<uint8_t> out;
  // OUT bytes are copied now, so the model does not read the caller's buffer; IN bytes are copied
  // back in FinishDpc.
  if (!in && length) out.assign(bytes, bytes + length);

  auto state = std::make_shared<UrbTransferState>();
  state->engine = this;
  state->irp = irp;
  state->urb = urb;
  ke::InitializeDpc(&state->dpc, &UrbEngine::FinishDpc, state.get());
  // CancelRoutine is static and gets only the IRP, so it finds the engine here. The engine must
  // outlive IRPs that have this routine set.
  irp->driver_context[0] = this;
  io::MarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Has to come before the cancel routine is set, which looks the IRP up in this table.
    pending_[irp] = state;
  }
  io::SetCancelRoutine(irp, &UrbEngine::CancelRoutine);
  // The IRP may have been cancelled before the routine was set. Getting the routine back means it
  // will not run, so the transfer ends here without reaching the model. Getting null means it has
  // been taken to run, and submission goes on so that it can be dealt with there.
  if (irp->cancel && io::SetCancelRoutine(irp, nullptr) && Claim(state.get())) {
    state->result.usbd_status = UsbdStatus::kCanceled;
    state->self = state;
    ke::InsertQueueDpc(&state->dpc, nullptr, nullptr);
    return status::kPending;
  }
  // The model's callback must not keep the state alive: after a cancelled transfer is finished, a
  // late completion finds nothing to lock and returns.
  std::weak_ptr<UrbTransferState> weak = state;
  Done done = [weak](Completion completion) {
    std::shared_ptr<UrbTransferState> held = weak.lock();
    if (!held || !held->engine->Claim(held.get())) return;
    // Only the winner of Claim gets here; an IRP must not be completed with a cancel routine still
    // set.
    io::SetCancelRoutine(held->irp, nullptr);
    held->result = std::move(completion);
    held->self = held;
    ke::InsertQueueDpc(&held->dpc, nullptr, nullptr);
  };
  uint64_t id = setup ? model_->Control(*setup, std::move(out), std::move(done))
                      : model_->Transfer(endpoint, std::move(out), in ? length : 0, std::move(done));
  bool cancel_now = false;
  {
    // The model may already have completed the transfer, and the IRP with it, so from here on only
    // `state` is used.
    std::lock_guard<std::mutex> lock(mutex_);
    state->model_id = id;
    state->submitted = true;
    // Read under the same lock that sets `submitted`: a cancel either came earlier and left
    // cancel_asked, or comes later and finds the id. None falls between.
    cancel_now = state->cancel_asked && !state->claimed;
  }
  if (cancel_now && model_->Cancel(id) && Claim(state.get())) {
    state->result.usbd_status = UsbdStatus::kCanceled;
    state->self = state;
    ke::InsertQueueDpc(&state->dpc, nullptr, nullptr);
  }
  return status::kPending;
}

// Erasing the entry drops the table's reference, so the caller must hold its own until `self` is
// set. It takes the mutex and must be called without it.
bool UrbEngine::Claim(UrbTransferState* state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state->claimed) return false;
  state->claimed = true;
  pending_.erase(state->irp);
  return true;
}

void UrbEngine::CancelRoutine(DeviceObject*, Irp* irp) {
  auto* engine = static_cast<UrbEngine*>(irp->driver_context[0]);
  // The routine is entered with the cancel spin lock held; it is released before the mutex is
  // taken and the model called.
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  std::shared_ptr<UrbTransferState> state;
  {
    std::lock_guard<std::mutex> lock(engine->mutex_);
    auto it = engine->pending_.find(irp);
    // Already claimed, so the winner completes the IRP; until this point `irp` is used only as a
    // key.
    if (it == engine->pending_.end()) return;
    state = it->second;
    // Not yet handed to the model: the submitter cancels once it has the id.
    if (!state->submitted) {
      state->cancel_asked = true;
      return;
    }
  }
  // The model gives the transfer up, or its completion is on the way.
  if (!engine->model_->Cancel(state->model_id) || !engine->Claim(state.get())) return;
  state->result.usbd_status = UsbdStatus::kCanceled;
  state->self = state;
  ke::InsertQueueDpc(&state->dpc, nullptr, nullptr);
}

// The one place where a pending transfer's IRP is completed, whether it succeeded, failed or was
// cancelled.
void UrbEngine::FinishDpc(Dpc*, void* context, void*, void*) {
  auto* state = static_cast<UrbTransferState*>(context);
  // Taking the reference out of the state breaks its cycle with itself; the state is freed when
  // this function returns.
  std::shared_ptr<UrbTransferState> held = std::move(state->self);
  usb::UrbTransfer* transfer = &held->urb->transfer;
  const Completion& result = held->result;
  uint32_t transferred = 0;
  if (result.usbd_status == UsbdStatus::kSuccess) {
    // For transfers without returned data the model's count is used, held to the length asked for.
    transferred = std::min(result.transferred, transfer->transfer_buffer_length);
    if (!result.data.empty()) {
      uint8_t* bytes = TransferBytes(transfer);
      // With returned data its size counts instead, held to the caller's buffer: 600 bytes for a
      // 512-byte request copies and reports 512.
      transferred = std::min<uint32_t>(static_cast<uint32_t>(result.data.size()), transfer->transfer_buffer_length);
      if (bytes) memcpy(bytes, result.data.data(), transferred);
    }
  }
  // The length field now turns from the size asked for into the size moved, so it is overwritten
  // only after the clamping and the copy.
  transfer->transfer_buffer_length = transferred;
  if (held->urb->hdr.function == UrbFunction::kIsochTransfer) {
    // Every packet (those the URB has room for) ends as the transfer did.
    usb::UrbIsochTransfer* iso = &held->urb->isoch;
    // number_of_packets comes from the caller, so it is held to what the URB's length can contain.
    const size_t room = (held->urb->hdr.length - offsetof(usb::UrbIsochTransfer, iso_packet)) /
                        sizeof(usb::IsoPacketDescriptor);
    const size_t packets = std::min<size_t>(iso->number_of_packets, room);
    for (size_t i = 0; i < packets; ++i) iso->iso_packet[i].status = result.usbd_status;
    iso->error_count = result.usbd_status == UsbdStatus::kSuccess ? 0 : static_cast<uint32_t>(packets);
  }
  held->urb->hdr.status = result.usbd_status;
  held->irp->io_status.status = NtStatusOf(result.usbd_status);
  // The byte count is reported in the URB's length field, not here.
  held->irp->io_status.information = 0;
  io::CompleteRequest(held->irp, kIoNoIncrement);
}

// For a device that has been unplugged. The flag goes first so that new URBs are refused, and the
// lock is released before the model is called, because completions it delivers take the mutex in
// Claim.
void UrbEngine::Gone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = false;
  }
  model_->Disconnect();
}

// Unlike Gone, this does not disconnect the model: it refuses new URBs and aborts what is waiting
// on the endpoints in the device's description.
void UrbEngine::Leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = false;
  }
  for (const EndpointDescription& endpoint : model_->description().endpoints) {
    model_->Abort(endpoint.address);
  }
}

}  // namespace usbsim
}  // namespace ksim
