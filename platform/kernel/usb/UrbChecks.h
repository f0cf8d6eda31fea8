#pragma once

// Whether an URB that arrives in a request record can be run as it stands:
// the URB inside the record's data, a configuration descriptor inside the
// bytes that carry it, a transfer no longer than a record can answer and
// inside the bytes that carry it, isochronous packets inside their URB and
// their transfer. The sharing side's driver refuses such URBs, and the
// service logs them before they reach it.

#include <cstdint>

namespace ksim {
namespace usb {

// Null when the URB at the start of `data` (`length` bytes: the URB, then
// what follows it) may run; else why not. `x64`: the sender's layout.
// `max_transfer`: the largest transfer a record may ask for.
const char* UrbRefusal(const uint8_t* data, uint32_t length, bool x64, uint32_t max_transfer);

}  // namespace usb
}  // namespace ksim
