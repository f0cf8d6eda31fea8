#pragma once

#include <cstddef>
#include <cstdint>

#include "tolmusb/win/translators/NetTranslator.h"

class CBuffer;

namespace tarvo::USB {

// The translator of a shared device as the multi-client hub drives it: a
// translator that can also give the hub filter's saved copy of the device's
// SELECT_CONFIGURATION URB in the other structure layout. The service's is
// ServerUsbTranslator (tolmusb/win/usb), which is a BaseUsbTranslator as
// well: both name NetTranslator as a virtual base.
class ServerTranslator : public virtual NetTranslator {
 public:
  // Fills `urb` from the filter for the request `record`; false, with `urb`
  // empty, when the filter has none.
  virtual bool CancelIrpToAnswer(const uint8_t* record, size_t length, CBuffer& urb) = 0;
};

}  // namespace tarvo::USB
