#pragma once

// "ksimfn": a generic function driver for any simulated USB device (and,
// bound to the same ids, for a virtual device of the virtual hub). Each
// device it adds is "\Device\KsimFn<n>" (n from 0, in the order they were
// added) and takes user control codes: one sends an URB down, one asks the
// device's location.

#include <cstdint>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace ksim {
namespace usbsim {

NtStatus FunctionDriverEntry(DriverObject* driver, const UnicodeString* registry_path);

// Input: FnRequestHeader, the URB (native layout, its Length bytes; the
// driver supplies every pointer), then the data: OUT transfer bytes, or
// the configuration descriptor of a SELECT_CONFIGURATION (none: deconfigure).
// Output: FnResultHeader, the completed URB, then the transfer bytes it
// reports. The request itself succeeds whatever the URB's outcome, so that
// the URB (and its USBD status) comes back on failures too.
inline constexpr uint32_t kIoctlFnSubmitUrb = CtlCode(0x8000, 0x900, IoctlMethod::kBuffered, 0);

// Output: the location strings of the device's PDO (its location
// interface), as the multi-string it gives; STATUS_NOT_SUPPORTED when the
// PDO has none.
inline constexpr uint32_t kIoctlFnQueryLocation = CtlCode(0x8000, 0x901, IoctlMethod::kBuffered, 0);

struct FnOptions {
  enum : uint32_t {
    kUseMdl = 0x1,   // the transfer buffer travels as an MDL only
    kFromDpc = 0x2,  // the URB is sent down from a DPC, at DISPATCH_LEVEL
  };
};

struct FnRequestHeader {
  uint32_t options;
  uint32_t cancel_after_ms;  // 0: never; else the URB is cancelled after it
};
static_assert(sizeof(FnRequestHeader) == 8);

struct FnResultHeader {
  uint32_t status;  // the URB request's NTSTATUS
  uint32_t reserved;
};
static_assert(sizeof(FnResultHeader) == 8);

}  // namespace usbsim
}  // namespace ksim
