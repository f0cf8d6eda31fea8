#pragma once

// The direct-call interfaces a function driver asks its virtual device's
// bus for with IRP_MN_QUERY_INTERFACE. The location interface is answered
// here; the USB bus interface query goes to the service, and once its
// answer is in the caller's table, the table's functions are ours: each
// answers locally (the frame clock, what a virtual bus cannot do) or sends
// a bus call record (major function 255, a 48-byte call block whose result
// words come back) and waits for the service's answer. The camera
// minidriver interface goes the same way, each of its functions a bus
// call. Other interface types are completed with the status the query
// carries.

#include <cstdint>

#include "drivers/common/Locks.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/usb/Usb.h"
#include "platform/kernel/usb/Usbdi.h"

namespace pemk {

class CUsbPdo;

using ksim::usb::UsbBusInterface;
using ksim::usb::UsbdVersionInformation;
using ksim::usb::kUsbBusInterfaceGuid;

// The camera minidriver interface as a caller receives it.
using ksim::usb::UsbCamdInterface;
using ksim::usb::kUsbCamdVersion200;

// The location interface: one multi-string "USB(<port>)".
using PnpLocationInterface = ksim::usb::PnpLocationInterface;

using ksim::usb::kUsbCamdInterfaceGuid;
inline constexpr ksim::Guid kLocationInterfaceGuid = ksim::usb::kLocationInterfaceGuid;

// The device's frame number: 2000 at first, then advanced by the whole
// milliseconds between one reading and the next.
class CFrameClock {
 public:
  uint32_t Read();

 private:
  CSpinLock m_Lock;
  uint32_t m_Frame = 2000;
  int64_t m_Last = -1;  // 100 ns units of the previous reading; -1 before the first
};

// Completes the query here unless it goes to the service; true when done,
// with the status to complete it with in `result`.
bool AnswerQueryInterfaceLocally(CUsbPdo* device, ksim::Irp* irp, ksim::NtStatus* result);
// The service's interface goes into the caller's (never past its Size), its
// version raised from 2 to 3 when the caller asked for 3, then our
// functions replace the ones the caller may call.
void QueryInterfaceFillNewData(CUsbPdo* device, const ksim::IoStackLocation* stack,
                               const uint8_t* data, uint32_t data_length);

}  // namespace pemk
