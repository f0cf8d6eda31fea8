#pragma once

#include <cstdint>
#include <string>

namespace tarvo::USB {

// The vendor's name from the built-in table (the vendor section of the
// public usb.ids list); empty for 0 and for ids not in it.
std::string GetVendorName(uint16_t vendor_id);

}  // namespace tarvo::USB
