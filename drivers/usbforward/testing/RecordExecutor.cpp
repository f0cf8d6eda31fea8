/*
 * Runs forwarded request records on a device object and hands the results to a callback. Submit
 * builds an IRP from each record and sends it down; the driver's completion enters Finish, which
 * packs the answer and then either sends the same IRP again or releases it. A refused record goes
 * from Submit straight to an answer. Running requests are listed by their number in a map, which
 * is how a cancel notice finds its IRP. One mutex guards that map and the repeat and gone
 * settings, and it is released before the driver or the callback is called, since either may lead
 * back here.
 */
#include "drivers/usbforward/testing/RecordExecutor.h"

#include <algorithm>
#include <cstring>

#include "drivers/common/IrpSave.h"
#include "drivers/kesmet/Records32.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"
#include "platform/kernel/usb/Usb.h"

namespace pemk {
namespace testing {

using ksim::Irp;
using ksim::NtStatus;
namespace usb = ksim::usb;
namespace io = ksim::io;

// One record in progress. Submit owns it until the IRP is sent; from then on the raw pointer given
// to the completion routine is what carries it to Finish, which takes ownership back. The header
// is that of the record as run, so already narrowed for a 32-bit sender.
struct RecordExecutor::Request {
  RecordExecutor* owner;
  IRP_SAVE header;
  kesmet::TRANSLATION translation;
  Irp* irp;
  uint32_t repeats;
};

namespace {

// Copies the header out, because a byte vector promises no alignment for it. The caller has
// checked that the record is at least a header long.
IRP_SAVE HeaderOf(const std::vector<uint8_t>& record) {
  IRP_SAVE header;
  memcpy(&header, record.data(), sizeof(header));
  return header;
}

bool CarriesUrb(const IRP_SAVE& header) {
  return header.MajorFunction == ksim::MajorFunction::kInternalDeviceControl &&
         static_cast<uint32_t>(header.Parameters[2]) == usb::kIoctlInternalSubmitUrb;
}

// `record` with its URB (its first `length` data bytes) replaced by
// `urb`, the rest of the data kept.
std::vector<uint8_t> WithUrb(const std::vector<uint8_t>& record, uint32_t length,
                             const std::vector<uint8_t>& urb, uint8_t flags) {
  IRP_SAVE header = HeaderOf(record);
  std::vector<uint8_t> out;
  // The header goes in last, once the new sizes are known. If a 128-byte URB shrinks to 80 and 100
  // bytes follow it, the data length goes from 228 to 180.
  out.reserve(record.size() - length + urb.size());
  out.resize(sizeof(header));
  out.insert(out.end(), urb.begin(), urb.end());
  out.insert(out.end(), record.begin() + sizeof(header) + length, record.end());
  header.Flags = flags;
  header.DataLength = static_cast<uint32_t>(out.size() - sizeof(header));
  header.Length = header.TotalLength = static_cast<uint32_t>(out.size());
  memcpy(out.data(), &header, sizeof(header));
  return out;
}

// The URB length a record states, within its data; 0 when none.
uint32_t UrbLengthIn(const std::vector<uint8_t>& record, uint32_t least) {
  // This comes before the header and the two length bytes are read, so `least` must be at least 2;
  // both callers pass the size of an URB header.
  if (record.size() < sizeof(IRP_SAVE) + least) return 0;
  IRP_SAVE header = HeaderOf(record);
  const uint8_t* data = record.data() + sizeof(header);
  // The URB begins with its 16-bit length, low byte first: 0x80, 0x00 is 128.
  uint32_t length = data[0] | data[1] << 8;
  return CarriesUrb(header) && length >= least && sizeof(header) + length <= record.size() ? length : 0;
}

}  // namespace

std::vector<uint8_t> NarrowedRecord(const std::vector<uint8_t>& record) {
  const uint32_t length = UrbLengthIn(record, sizeof(usb::UrbHeader));
  if (!length || HeaderOf(record).Cancel) return record;
  const uint8_t* urb = record.data() + sizeof(IRP_SAVE);
  std::vector<uint8_t> narrow(kesmet::NarrowedUrbSize(urb, length), 0);
  kesmet::NarrowUrb(urb, length, narrow.data(), static_cast<uint32_t>(narrow.size()));
  return WithUrb(record, length, narrow, HeaderOf(record).Flags & ~IRP_SAVE_X64);
}

// The least length is that of the 32-bit header here, because the answer's URB is still in the
// narrow layout.
std::vector<uint8_t> WidenedAnswer(const std::vector<uint8_t>& answer) {
  const uint32_t length = UrbLengthIn(answer, sizeof(usb::UrbHeaderT<usb::Wire32>));
  if (!length) return answer;
  const uint8_t* urb = answer.data() + sizeof(IRP_SAVE);
  std::vector<uint8_t> wide(kesmet::WidenedUrbSize(urb, length), 0);
  kesmet::WidenUrb(urb, length, wide.data(), static_cast<uint32_t>(wide.size()), nullptr);
  return WithUrb(answer, length, wide, HeaderOf(answer).Flags | IRP_SAVE_X64);
}

RecordExecutor::RecordExecutor(ksim::DeviceObject* device, Answer answer, bool sender32)
    : device_(device), answer_(std::move(answer)), sender32_(sender32) {}

RecordExecutor::~RecordExecutor() = default;

// A request counts from just before it is sent until Finish begins, so this can be 0 while the
// last answer is still being made.
size_t RecordExecutor::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.size();
}

// Finish reads the limit at each completion, so a change also reaches requests already running.
// Each request counts its own repeats: with 2, a record runs at most three times.
void RecordExecutor::RepeatUpTo(uint32_t times) {
  std::lock_guard<std::mutex> lock(mutex_);
  repeats_ = times;
}

// Stops new requests and further repeats. Requests already on the device are not cancelled; they
// end when the device completes them.
void RecordExecutor::Gone() {
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
}

void RecordExecutor::Reply(std::vector<uint8_t> answer) {
  answer_(sender32_ ? WidenedAnswer(answer) : std::move(answer));
}

// Makes an answer from the request record alone, without an IRP. Only the URB goes back: a
// 128-byte URB with 100 bytes behind it is answered with 128 bytes of data.
void RecordExecutor::Refuse(const std::vector<uint8_t>& record, NtStatus status,
                            uint32_t usbd_status) {
  IRP_SAVE header = HeaderOf(record);
  if (header.Flags & IRP_SAVE_NO_ANSWER) return;
  const uint8_t* data = record.data() + sizeof(header);
  // The stated data length is capped by the bytes the record really holds, and the URB's length
  // below by that result.
  uint32_t data_length =
      std::min<uint32_t>(header.DataLength, static_cast<uint32_t>(record.size() - sizeof(header)));
  uint32_t urb_length = 0;
  if (CarriesUrb(header) && data_length >= sizeof(usb::UrbHeader)) {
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
    // The length is cleared only when the function has a transfer buffer and the whole structure
    // is present; in other URBs the same bytes mean something else.
    if (urb_length >= sizeof(usb::UrbTransfer) && usb::UrbHasTransferBuffer(transfer->hdr.function)) {
      transfer->transfer_buffer_length = 0;
    }
  }
  // Bypasses Reply: the record was never narrowed, so its URB needs no widening.
  answer_(std::move(answer));
}

void RecordExecutor::Submit(const std::vector<uint8_t>& original) {
  if (original.size() < sizeof(IRP_SAVE)) return;
  IRP_SAVE header = HeaderOf(original);
  // A notice carries only the number of the request to cancel. A number that is not listed,
  // because its request has finished or was never sent, is ignored.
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
    Refuse(original, ksim::status::kNoSuchDevice, usb::UsbdStatus::kDeviceGone);
    return;
  }
  const std::vector<uint8_t> record = sender32_ ? NarrowedRecord(original) : original;
  // Read again because narrowing changes the flags and the lengths.
  header = HeaderOf(record);
  const uint32_t data_length =
      std::min<uint32_t>(header.DataLength, static_cast<uint32_t>(record.size() - sizeof(header)));
  auto request = std::make_unique<Request>();
  request->owner = this;
  request->header = header;
  request->repeats = 0;
  request->irp = io::AllocateIrp(device_->stack_size, false);
  if (!request->irp) {
    Refuse(original, ksim::status::kInsufficientResources, usb::UsbdStatus::kInvalidParameter);
    return;
  }
  kesmet::Built built = kesmet::BuildRequest(&view_, &cache_, header, record.data() + sizeof(header),
                                             data_length, request->irp, &request->translation);
  // Nothing goes to the device in these cases. The request is finished here, and only kRefused
  // leaves out the completion step and the answer's data.
  if (built != kesmet::Built::kSend) {
    Finish(request.release(), built == kesmet::Built::kRefused);
    return;
  }
  Request* raw = request.release();
  io::SetCompletionRoutine(raw->irp, &RecordExecutor::Completed, raw, true, true, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before the driver is called, since the driver may complete the IRP within that call.
    // Added afterwards, the entry would point to a request Finish has already freed.
    running_[header.IrpNumber] = raw;
  }
  io::CallDriver(device_, raw->irp);
}

// Finish has freed the IRP or sent it again by the time it returns, so the I/O manager must be
// told to leave it alone.
NtStatus RecordExecutor::Completed(ksim::DeviceObject*, Irp*, void* context) {
  auto* request = static_cast<Request*>(context);
  request->owner->Finish(request, false);
  return ksim::status::kMoreProcessingRequired;
}

void RecordExecutor::Finish(Request* raw, bool refused) {
  std::unique_ptr<Request> request(raw);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(request->header.IrpNumber);
    // A request that was never sent has no entry, and its number may belong to another one;
    // comparing the pointers leaves that entry in place.
    if (it != running_.end() && it->second == raw) running_.erase(it);
  }
  kesmet::TRANSLATION* t = &request->translation;
  if (!refused) kesmet::RequestCompleted(&view_, &cache_, t, request->irp);
  // Called twice: without a buffer to learn the size, then to fill the answer, which needs the
  // header's length in between.
  const uint32_t size = refused ? 0 : kesmet::AnswerData(&view_, t, request->irp, nullptr, 0);
  IRP_SAVE header;
  kesmet::FillAnswerHeader(request->header, t, request->irp, refused, size, &header);
  std::vector<uint8_t> answer(header.Length);
  memcpy(answer.data(), &header, sizeof(header));
  if (size) kesmet::AnswerData(&view_, t, request->irp, answer.data() + sizeof(header), size);
  bool repeat = false;
  // A request cancelled by its sender is not sent again.
  if (!refused && (request->header.Flags & IRP_SAVE_AUTO_REPEAT) && !request->irp->cancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    // PrepareRepeat comes last so that it runs only when every other condition allows a repeat.
    // The answer is already a copy by now, so reusing the IRP does not disturb it.
    repeat = request->repeats < repeats_ && !gone_ && kesmet::PrepareRepeat(t, request->irp);
    // Counted as running before its answer goes, so that whoever waits for
    // the answer sees the repeat still out.
    if (repeat) running_[request->header.IrpNumber] = request.get();
  }
  if (repeat) {
    ++request->repeats;
    Request* raw = request.release();
    io::SetCompletionRoutine(raw->irp, &RecordExecutor::Completed, raw, true, true, true);
    // Answered before the IRP is sent again; the other way round, a quick completion could deliver
    // the next answer ahead of this one.
    if (!(raw->header.Flags & IRP_SAVE_NO_ANSWER)) Reply(std::move(answer));
    io::CallDriver(device_, raw->irp);
    return;
  }
  kesmet::ReleaseBuffers(&cache_, t, request->irp);
  io::FreeIrp(request->irp);
  if (request->header.Flags & IRP_SAVE_NO_ANSWER) return;
  Reply(std::move(answer));
}

}  // namespace testing
}  // namespace pemk
