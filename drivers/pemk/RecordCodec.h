#pragma once

// The records of a virtual device's bridge as they lie in the pools,
// without any I/O of its own: the header a request or a cancel notice goes
// out with, and what an answer from the service says. Every length read
// from an answer is bounded by the bytes that came.

#include <cstdint>

#include "platform/kernel/Irp.h"

namespace pemk {

// What a request record says besides its request's current stack location
// and status.
struct OutgoingRecord {
  uint32_t number;
  bool no_answer;    // completed here: the service's answer is not wanted
  bool auto_repeat;  // a read-ahead's request, repeated by the service
  bool hub_request;  // asked of the hub for a port, not of the device
  // A cancel notice for request `number`: the header is all it carries.
  bool cancel_notice;
};

// The 96-byte header of a record for `irp` (null for a cancel notice) with
// `data_length` bytes of data behind it.
void EncodeRecordHeader(const OutgoingRecord& record, const ksim::Irp* irp,
                        uint32_t data_length, uint8_t* header);
// Gives an encoded header (or a record made in advance) another number.
void SetRecordNumber(uint8_t* header, uint32_t number);
uint32_t RecordDataLength(const uint8_t* header);

// An answer of the service, read in place.
struct AnswerRecord {
  uint32_t number;
  uint32_t status;
  uint64_t information;
  uint8_t major;
  const uint8_t* header;
  const uint8_t* data;
  uint32_t data_length;  // no more than came after the header

  // A notice from the sharing side, answering no request.
  bool IsNotice() const;
  // The notice that the device has gone idle (a notice of the bus
  // interface whose first data word says so).
  bool IsIdleNotice() const;
};

// False when `length` bytes cannot hold a header.
bool DecodeAnswer(const uint8_t* bytes, uint32_t length, AnswerRecord* answer);

}  // namespace pemk
