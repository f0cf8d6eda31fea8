#pragma once

// What an URB carries to the service and what comes back into it: the
// request data (the URB, then the transfer bytes that travel with it) and
// the copy-back of an answer (the answer's URB, then the bytes returned).
// Structures keep the x64 layout; pointers travel as they are and are put
// back on return.

#include <cstdint>

#include "drivers/usbforward/InterfaceTable.h"
#include "platform/kernel/usb/Urb.h"

namespace ksim {
struct Irp;
}

namespace pemk {

// The URB an IOCTL_INTERNAL_USB_SUBMIT_URB request carries; null for any
// other request and for one without an URB.
ksim::usb::Urb* SubmittedUrb(ksim::Irp* irp);

// The request data's size (UrbBufferSize). A SELECT_INTERFACE whose Length
// is 0 gets the Length its interface needs first. `isochronous` is set for
// an isochronous transfer.
uint32_t UrbBufferSize(ksim::usb::Urb* urb, CInterfaceTable* interfaces, bool* isochronous);
// The request data as it lies: the URB's own first `urb_length` bytes, then
// `appended_length` bytes at `appended` (null when they cannot be read: no
// buffer, an MDL too short).
struct UrbRequestData {
  const uint8_t* urb;
  uint32_t urb_length;
  const uint8_t* appended;
  uint32_t appended_length;
};
// `size` from UrbBufferSize.
UrbRequestData UrbRequestPieces(ksim::usb::Urb* urb, uint32_t size);
// Writes the request data (UrbFillBuffer): `size` from UrbBufferSize. Bytes
// that cannot be read are left as they are.
void UrbFillBuffer(ksim::usb::Urb* urb, uint8_t* data, uint32_t size);

// Copies an answer's data into the caller's URB (UrbFillNewData); a
// selection's answer also rebuilds or updates the interface table, and a
// device descriptor may set the device's USB version.
void UrbFillNewData(ksim::usb::Urb* urb, const uint8_t* data, uint32_t data_length,
                    CInterfaceTable* interfaces, uint16_t* usb_version);

}  // namespace pemk
