#include "tolmusb/win/devices/WinDevice.h"

#include <cstdint>

namespace tarvo::USB {
namespace {

struct KnownDongle {
  uint16_t vendor_id, product_id, revision;
};

// Scanned up to the all-zero row.
constexpr KnownDongle kKnownDongles[] = {
    {0x0529, 0x0001, 0x0325}, {0x0529, 0x0001, 0x0434}, {0x0529, 0x0620, 0x0012},
    {0x0529, 0x0620, 0x0019}, {0x064F, 0x2AF9, 0x0100}, {0x101D, 0x0003, 0x0100},
    {0, 0, 0},
};

}  // namespace

bool WinDevice::IsKnownDongle() const {
  for (const KnownDongle* row = kKnownDongles; row->vendor_id != 0; ++row) {
    if (row->vendor_id == GetVendorId() && row->product_id == GetProductId() && row->revision == GetRevision()) {
      return true;
    }
  }
  return false;
}

}  // namespace tarvo::USB
