/*
 * Tells which internal USB control requests are port requests and moves their few bytes between a
 * record and the caller's buffer at Argument1. One size per control code governs both directions.
 * The idle notification counts as a port request too, but its callback is read from the input
 * buffer.
 */
#include "drivers/pemk/PortRequests.h"

#include <cstring>

#include "drivers/pemk/ControlCodes.h"

namespace pemk {

using namespace ksim;

namespace {

uint32_t CodeOf(const IoStackLocation* stack) {
  return stack->parameters.device_io_control.io_control_code;
}

// The size of the caller's buffer at Argument1 for codes that carry one.
uint32_t BufferBytes(uint32_t code) {
  switch (code) {
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: return 4;
    case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS: return 32;
    default: return 0;
  }
}

}  // namespace

bool IsPortRequest(const IoStackLocation* stack) {
  // The control code has meaning only under this major function, so this test comes before the
  // code is read.
  if (stack->major_function != MajorFunction::kInternalDeviceControl) return false;
  switch (CodeOf(stack)) {
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
    case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS:
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION: return true;
    default: return false;
  }
}

// Copies nothing: the pointer leads into the caller's own buffer. The major function is not
// checked here.
uint32_t PortRequestData(const IoStackLocation* stack, const uint8_t** data) {
  *data = static_cast<const uint8_t*>(stack->parameters.others.argument1);
  return *data ? BufferBytes(CodeOf(stack)) : 0;
}

void PortRequestFillNewData(const IoStackLocation* stack, const uint8_t* data,
                            uint32_t data_length) {
  auto* buffer = static_cast<uint8_t*>(stack->parameters.others.argument1);
  uint32_t n = BufferBytes(CodeOf(stack));
  // An 8-byte status answer is cut to 4 bytes; a 1-byte answer leaves the other 3 untouched.
  if (data_length < n) n = data_length;
  if (buffer && n) memcpy(buffer, data, n);
}

bool IdleCallbackOf(const IoStackLocation* stack, UsbIdleCallbackInfo* info) {
  if (stack->major_function != MajorFunction::kInternalDeviceControl ||
      CodeOf(stack) != IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
    return false;
  }
  *info = {};
  const void* given = stack->parameters.device_io_control.type3_input_buffer;
  uint32_t n = stack->parameters.device_io_control.input_buffer_length;
  // A length of 8 copies the callback alone and leaves the context null.
  if (n > sizeof(*info)) n = sizeof(*info);
  if (given && n) memcpy(info, given, n);
  return true;
}

}  // namespace pemk
