#pragma once

// What the requests other than URBs and internal USB codes carry to the
// service, and the answers that come back into them: a tree walker's
// questions about a port (device control), plug and play queries, and the
// bus interface's calls (a 48-byte call block and, for some calls, the
// bytes of the caller's buffer). URBs and the internal codes have their own
// (UrbMarshal.h, the bridge's port requests).

#include <cstdint>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Pnp.h"

namespace pemk {

// The major function of a bus interface call record.
inline constexpr uint8_t kBusInterfaceCall = 255;
inline constexpr uint32_t kBusCallBlockBytes = 48;
// Call codes of the block's first word (the camera's carry a buffer after the
// block: calls 13 and 14 of the length at offset 8, call 17 at offset 4).
inline constexpr uint32_t kCallGetUsbdiVersion = 3;
inline constexpr uint32_t kCallIsDeviceHighSpeed = 7;
inline constexpr uint32_t kCallEnumLogEntry = 8;
inline constexpr uint32_t kCallQueryBusTimeEx = 9;
inline constexpr uint32_t kCallQueryControllerType = 10;
inline constexpr uint32_t kCallCamReference = 11;
inline constexpr uint32_t kCallCamDereference = 12;
inline constexpr uint32_t kCallCamWaitOnDeviceEvent = 13;
inline constexpr uint32_t kCallCamBulkReadWrite = 14;
inline constexpr uint32_t kCallCamSetIsoPipeState = 15;
inline constexpr uint32_t kCallCamCancelBulkReadWrite = 16;
inline constexpr uint32_t kCallCamSetVideoFormat = 17;

// The size a query for an interface asks for: its own Size when the stack
// location gives none.
uint16_t QueryInterfaceSize(const ksim::IoStackLocation* stack);

// The request data's size for a device control, plug and play or bus call
// request (0 for any other, and when there is nothing to carry).
uint32_t RequestBufferSize(const ksim::Irp* irp);
// Writes the request data: `size` from RequestBufferSize.
void RequestFillBuffer(const ksim::Irp* irp, uint8_t* data, uint32_t size);

// A device control's answer goes into the caller's buffer (never past what
// it holds); nothing when the answer carries no data. Gives the bytes put
// there.
uint32_t UsbFillNewData(ksim::Irp* irp, const uint8_t* data, uint32_t data_length);
// A capabilities answer goes into the caller's structure: at most what the
// structure holds (its size as the caller gave it, never more than a
// DEVICE_CAPABILITIES), and its size and version stay the caller's, so no
// answer decides how much of the caller's memory a later request reads.
void CapabilitiesFillNewData(ksim::DeviceCapabilities* capabilities, const uint8_t* data,
                             uint32_t data_length);
// A bus call's answer sets the block's result words (offsets 4 to 20).
void FuncInterfaceFillNewData(const ksim::IoStackLocation* stack, const uint8_t* data,
                              uint32_t data_length);

}  // namespace pemk
