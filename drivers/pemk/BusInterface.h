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

namespace pemk {

class CUsbPdo;

// The USB bus interface table as a caller receives it (versions 0 to 3
// grow it by one function each: 64, 72, 80, 96 bytes).
struct UsbdVersionInformation {
  uint32_t UsbdiVersion;
  uint32_t SupportedUsbVersion;
};

struct UsbBusInterface {
  uint16_t Size;
  uint16_t Version;
  uint32_t Reserved;
  void* BusContext;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
  void (*GetUSBDIVersion)(void* context, UsbdVersionInformation* version, uint32_t* capabilities);
  ksim::NtStatus (*QueryBusTime)(void* context, uint32_t* frame);
  ksim::NtStatus (*SubmitIsoOutUrb)(void* context, void* urb);
  ksim::NtStatus (*QueryBusInformation)(void* context, uint32_t level, void* buffer,
                                        uint32_t* length, uint32_t* actual);
  uint8_t (*IsDeviceHighSpeed)(void* context);
  ksim::NtStatus (*EnumLogEntry)(void* context, uint32_t driver_tag, uint32_t enum_tag,
                                 uint32_t p1, uint32_t p2);
  ksim::NtStatus (*QueryBusTimeEx)(void* context, uint32_t* frame);
  ksim::NtStatus (*QueryControllerType)(void* context, uint32_t* options, uint16_t* vendor,
                                        uint16_t* device, uint8_t* class_code,
                                        uint8_t* subclass, uint8_t* revision, uint8_t* prog_if);
};
static_assert(sizeof(UsbBusInterface) == 96);

// The camera minidriver interface as a caller receives it.
struct UsbCamdInterface {
  uint16_t Size;
  uint16_t Version;
  uint32_t Reserved;
  void* Context;
  void (*InterfaceReference)(void* context);
  void (*InterfaceDereference)(void* context);
  ksim::NtStatus (*WaitOnDeviceEvent)(void* context, uint32_t pipe_index, void* buffer,
                                      uint32_t buffer_length, void* event_complete,
                                      void* event_context, uint8_t loop_back);
  ksim::NtStatus (*BulkReadWrite)(void* context, uint16_t pipe_index, void* buffer,
                                  uint32_t buffer_length, void* command_complete,
                                  void* command_context);
  ksim::NtStatus (*SetVideoFormat)(void* context, void* stream_request);
  ksim::NtStatus (*SetIsoPipeState)(void* context, uint32_t pipe_state_flags);
  ksim::NtStatus (*CancelBulkReadWrite)(void* context, uint32_t pipe_index);
};
static_assert(sizeof(UsbCamdInterface) == 72);
inline constexpr uint16_t kUsbCamdVersion200 = 0x200;

// The location interface: one multi-string "USB(<port>)".
using PnpLocationInterface = ksim::usb::PnpLocationInterface;

inline constexpr ksim::Guid kUsbBusInterfaceGuid = {
    0xB1A96A13, 0x3DE0, 0x4574, {0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6}};
inline constexpr ksim::Guid kUsbCamdInterfaceGuid = {
    0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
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
