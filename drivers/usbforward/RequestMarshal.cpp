/*
 * Packs the data of a request that is not an URB for the service, and writes answers back into the
 * caller's memory. Packing rests on DataOf, which finds one or two byte ranges through the IRP's
 * current stack location: RequestBufferSize adds up their lengths, and RequestFillBuffer finds the
 * ranges again and copies them one after the other. Each function that takes an answer caps its
 * copy by a limit that doesn't come from the answer. Nothing is remembered between calls.
 */
#include "drivers/usbforward/RequestMarshal.h"

#include <cstring>

#include "drivers/common/Unaligned.h"
#include "drivers/usbforward/UsbIoctls.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"

using namespace ksim;

namespace pemk {
namespace {

// The tree walker's questions about one port that the service answers.
bool CarriesSystemBuffer(const IoStackLocation* stack) {
  switch (stack->parameters.device_io_control.io_control_code) {
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
    case IOCTL_USB_GET_NODE_CONNECTION_NAME:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
      return true;
    default:
      return false;
  }
}

// The bytes of a caller's capabilities: its own size, within the structure.
uint32_t CapabilitiesBytes(const DeviceCapabilities* capabilities) {
  // A size of 10 gives 10; one larger than the structure gives the structure's size.
  return capabilities->size < sizeof(DeviceCapabilities) ? capabilities->size
                                                         : static_cast<uint32_t>(sizeof(DeviceCapabilities));
}

// Where a request's data lies; a bus call's buffer part is `tail`.
struct RequestData {
  const uint8_t* head = nullptr;
  uint32_t head_length = 0;
  const uint8_t* tail = nullptr;
  uint32_t tail_length = 0;
};

RequestData DataOf(const Irp* irp) {
  RequestData data;
  const IoStackLocation* stack = io::GetCurrentIrpStackLocation(const_cast<Irp*>(irp));
  switch (stack->major_function) {
    case MajorFunction::kDeviceControl:
      if (CarriesSystemBuffer(stack) && irp->system_buffer) {
        data.head = static_cast<const uint8_t*>(irp->system_buffer);
        data.head_length = stack->parameters.device_io_control.input_buffer_length;
      }
      break;
    case MajorFunction::kPnp:
      if (stack->minor_function == PnpMinor::kQueryInterface) {
        data.head = static_cast<const uint8_t*>(stack->parameters.query_interface.interface_type);
        // The GUID is carried only when an interface size is known, from the stack location or
        // from the interface structure itself.
        if (data.head && QueryInterfaceSize(stack)) data.head_length = sizeof(Guid);
      } else if (stack->minor_function == PnpMinor::kQueryCapabilities) {
        auto* capabilities =
            static_cast<const DeviceCapabilities*>(stack->parameters.device_capabilities.capabilities);
        data.head = reinterpret_cast<const uint8_t*>(capabilities);
        if (capabilities) data.head_length = CapabilitiesBytes(capabilities);
      }
      break;
    case kBusInterfaceCall: {
      data.head = static_cast<const uint8_t*>(stack->parameters.others.argument1);
      if (!data.head) break;
      data.head_length = kBusCallBlockBytes;
      data.tail = static_cast<const uint8_t*>(stack->parameters.others.argument2);
      // The tail's length is set only past this point, so a call without a buffer carries just its
      // 48-byte block.
      if (!data.tail) break;
      uint32_t call = ReadAt<uint32_t>(data.head, 0);
      if (call == kCallCamWaitOnDeviceEvent || call == kCallCamBulkReadWrite) {
        data.tail_length = ReadAt<uint32_t>(data.head, 8);
      } else if (call == kCallCamSetVideoFormat) {
        data.tail_length = ReadAt<uint32_t>(data.head, 4);
      }
      break;
    }
    default:
      break;
  }
  // The functions below copy by length alone, so a missing head must not leave here with one.
  if (!data.head) data.head_length = 0;
  return data;
}

}  // namespace

uint16_t QueryInterfaceSize(const IoStackLocation* stack) {
  uint16_t size = stack->parameters.query_interface.size;
  auto* interface = static_cast<const uint8_t*>(stack->parameters.query_interface.interface);
  // With neither a size nor a structure to read it from, the result is 0.
  if (!size && interface) memcpy(&size, interface, 2);
  return size;
}

uint32_t RequestBufferSize(const Irp* irp) {
  RequestData data = DataOf(irp);
  // Added in 64 bits because 32 would wrap: 48 + 0xFFFFFFF0 would come out as 32. A sum above
  // 0x7FFFFFFF is reported as 0, the same as nothing to carry.
  uint64_t size = uint64_t{data.head_length} + data.tail_length;
  return size > 0x7FFFFFFF ? 0 : static_cast<uint32_t>(size);
}

void RequestFillBuffer(const Irp* irp, uint8_t* out, uint32_t size) {
  RequestData data = DataOf(irp);
  // The ranges are worked out anew, so if the lengths no longer add up to `size`, `out` is left
  // untouched.
  if (uint64_t{data.head_length} + data.tail_length != size) return;
  if (data.head_length) memcpy(out, data.head, data.head_length);
  if (data.tail_length) memcpy(out + data.head_length, data.tail, data.tail_length);
}

uint32_t UsbFillNewData(Irp* irp, const uint8_t* data, uint32_t data_length) {
  const IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (!data_length || !CarriesSystemBuffer(stack) || !irp->system_buffer) return 0;
  // The request went out by the input length, but the answer is cut to the output length: 100
  // bytes for a room of 40 put 40 there.
  uint32_t room = stack->parameters.device_io_control.output_buffer_length;
  const uint32_t copied = data_length < room ? data_length : room;
  memcpy(irp->system_buffer, data, copied);
  return copied;
}

void CapabilitiesFillNewData(DeviceCapabilities* capabilities, const uint8_t* data, uint32_t data_length) {
  // Both fields, and the room worked out from the size, must be read before the copy, which starts
  // at the structure's first byte and overwrites them.
  const uint16_t size = capabilities->size;
  const uint16_t version = capabilities->version;
  const uint32_t room = CapabilitiesBytes(capabilities);
  memcpy(capabilities, data, data_length < room ? data_length : room);
  capabilities->size = size;
  capabilities->version = version;
}

void FuncInterfaceFillNewData(const IoStackLocation* stack, const uint8_t* data,
                              uint32_t data_length) {
  auto* block = static_cast<uint8_t*>(stack->parameters.others.argument1);
  if (!block || data_length < 24) return;
  // Bytes 4 to 23 are replaced, which is why an answer under 24 bytes is ignored. The call code at
  // offset 0 and everything from 24 on stay the caller's.
  memcpy(block + 4, data + 4, 20);
}

}  // namespace pemk
