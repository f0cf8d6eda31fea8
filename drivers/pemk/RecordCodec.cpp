/*
 * Writes the fixed IRP_SAVE header that starts a record for the service, and reads the same layout
 * back from an answer. Encoding covers the header alone; the data length stored in it says how
 * many bytes go behind it. Decoding leaves the data where it was received, so the bytes must
 * outlive the AnswerRecord that points into them.
 */
#include "drivers/pemk/RecordCodec.h"

#include <cstddef>
#include <cstring>

#include "drivers/common/IrpSave.h"
#include "drivers/common/Unaligned.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "platform/kernel/Io.h"

using namespace ksim;

namespace pemk {
namespace {

// The first word of the service's idle notice.
constexpr uint32_t kIdleNotice = 19;

template <typename T>
void Put(uint8_t* header, size_t offset, T value) {
  WriteAt<T>(header, static_cast<uint32_t>(offset), value);
}

template <typename T>
T Get(const uint8_t* header, size_t offset) {
  return ReadAt<T>(header, static_cast<uint32_t>(offset));
}

}  // namespace

void EncodeRecordHeader(const OutgoingRecord& record, const Irp* irp, uint32_t data_length,
                        uint8_t* header) {
  // Clearing comes first because the early return below relies on it for the fields it never
  // writes.
  memset(header, 0, sizeof(IRP_SAVE));
  header[offsetof(IRP_SAVE, Flags)] =
      static_cast<uint8_t>(IRP_SAVE_X64 | (record.no_answer ? IRP_SAVE_NO_ANSWER : 0) |
                           (record.auto_repeat ? IRP_SAVE_AUTO_REPEAT : 0));
  Put<uint32_t>(header, offsetof(IRP_SAVE, IrpNumber), record.number);
  // The service answers a hub request for the hub, not for the device.
  if (record.hub_request) Put<uint64_t>(header, offsetof(IRP_SAVE, DeviceState), 1);
  // Without an IRP there is no stack location to read, so such a record is written as a cancel as
  // well. Its major function, parameters and data length stay zero, whatever data_length was
  // passed.
  if (record.cancel_notice || !irp) {
    Put<uint32_t>(header, offsetof(IRP_SAVE, Cancel), 1);
    return;
  }
  const IoStackLocation* stack = io::GetCurrentIrpStackLocation(const_cast<Irp*>(irp));
  Put<uint32_t>(header, offsetof(IRP_SAVE, Status), static_cast<uint32_t>(irp->io_status.status));
  // Only the low half of the information travels.
  Put<uint64_t>(header, offsetof(IRP_SAVE, Information),
                static_cast<uint32_t>(irp->io_status.information));
  header[offsetof(IRP_SAVE, MajorFunction)] = stack->major_function;
  header[offsetof(IRP_SAVE, MinorFunction)] = stack->minor_function;
  // The parameters go as raw words, so a pointer among them travels as a plain number.
  memcpy(header + offsetof(IRP_SAVE, Parameters), stack->parameters.words,
         sizeof(stack->parameters.words));
  Put<uint32_t>(header, offsetof(IRP_SAVE, DataLength), data_length);
}

void SetRecordNumber(uint8_t* header, uint32_t number) {
  Put<uint32_t>(header, offsetof(IRP_SAVE, IrpNumber), number);
}

uint32_t RecordDataLength(const uint8_t* header) {
  return Get<uint32_t>(header, offsetof(IRP_SAVE, DataLength));
}

bool DecodeAnswer(const uint8_t* bytes, uint32_t length, AnswerRecord* answer) {
  // Refused before a field is read, which leaves the answer untouched.
  if (length < sizeof(IRP_SAVE)) return false;
  answer->header = bytes;
  answer->number = Get<uint32_t>(bytes, offsetof(IRP_SAVE, IrpNumber));
  answer->status = Get<uint32_t>(bytes, offsetof(IRP_SAVE, Status));
  answer->information = Get<uint64_t>(bytes, offsetof(IRP_SAVE, Information));
  answer->major = bytes[offsetof(IRP_SAVE, MajorFunction)];
  answer->data = bytes + sizeof(IRP_SAVE);
  uint32_t room = length - static_cast<uint32_t>(sizeof(IRP_SAVE));
  uint32_t data_length = RecordDataLength(bytes);
  // The header's own count is not taken at its word: if it claims 32 bytes and 4 follow,
  // data_length becomes 4.
  answer->data_length = data_length < room ? data_length : room;
  return true;
}

bool AnswerRecord::IsNotice() const { return number == kIrpNumberNotice; }

bool AnswerRecord::IsIdleNotice() const {
  // The length test must precede the read of the first word, as a notice may carry fewer than 4
  // bytes.
  return IsNotice() && major == kBusInterfaceCall && data_length >= 4 &&
         Get<uint32_t>(data, 0) == kIdleNotice;
}

}  // namespace pemk
