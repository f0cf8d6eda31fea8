#pragma once

// Port requests of a virtual device (the internal USB control codes other
// than SUBMIT_URB that reach the bridge: reset, status, enable, cycle,
// topology address) travel to the service like URBs. Status and topology
// carry the caller's buffer (4 and 32 bytes at Argument1) both ways; the
// others travel as the header alone and come back as a status.

#include <cstdint>

#include "platform/kernel/Irp.h"

namespace pemk {

bool IsPortRequest(const ksim::IoStackLocation* stack);
// The caller's bytes that go with the record (none when the code has none
// or the caller gave no buffer); returns their count.
uint32_t PortRequestData(const ksim::IoStackLocation* stack, const uint8_t** data);
// Copies the answer's bytes into the caller's buffer, never more than the
// code's buffer holds nor than the answer carries.
void PortRequestFillNewData(const ksim::IoStackLocation* stack, const uint8_t* data,
                            uint32_t data_length);

}  // namespace pemk
