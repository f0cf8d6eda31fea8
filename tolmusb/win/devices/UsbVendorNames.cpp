#include "tolmusb/win/devices/UsbVendorNames.h"

namespace tarvo::USB {
namespace {

struct VendorName {
  uint16_t id;
  const char* name;
};

// Ascending ids, ending with the row of id 0; the rows are kept in the tree
// (vendor-table.awk writes them from a usb.ids list).
constexpr VendorName kVendorNames[] = {
#include "tolmusb/win/devices/UsbVendorTable.inc"
    {0, "End"},
};

}  // namespace

std::string GetVendorName(uint16_t vendor_id) {
  if (vendor_id == 0) return {};
  for (const VendorName* row = kVendorNames; row->id != 0; ++row) {
    if (row->id == vendor_id) return row->name;
  }
  return {};
}

}  // namespace tarvo::USB
