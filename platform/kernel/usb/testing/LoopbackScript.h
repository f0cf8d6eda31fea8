#pragma once

// The loopback dongle's script (descriptors, configuration, vendor OUT and
// IN, 4 KiB in bulk, a cancelled IN, a stall, an unplug in the middle of a
// transfer) and the results it must give, on a local device and on one
// whose requests are forwarded alike.

#include <string>
#include <vector>

namespace ksim {
namespace usbsim {

inline constexpr const char* kLoopbackScript = R"(
    device-descriptor
    configuration-descriptor
    select-configuration
    vendor-out 0x02 000102030405060708090a0b0c0d0e0f
    vendor-in 0x01 16
    bulk-out 0x01 4096
    bulk-in 0x81 4096
    cancel-in 0x81 64
    fault stall 0x81
    bulk-in 0x81 64
    bulk-in 0x81 64            # still halted
    reset-pipe 0x81
    bulk-out 0x01 100 mdl
    bulk-in 0x81 64 dpc
    bulk-in 0x81 64 mdl        # the short rest
    unplug-in 0x81 64
    bulk-in 0x81 64            # the device is gone
)";

inline std::vector<std::string> LoopbackScriptResults() {
  return {
      "device-descriptor: status=0x00000000 usbd=0x00000000 bytes=18 "
      "data=12010002ff000040e0fe0100000101020301",
      "configuration-descriptor: status=0x00000000 usbd=0x00000000 bytes=32 data=fnv:7dfe1a92",
      "select-configuration: status=0x00000000 usbd=0x00000000 pipes=01/2,81/2",
      "vendor-out 0x02 000102030405060708090a0b0c0d0e0f: status=0x00000000 usbd=0x00000000 bytes=16",
      "vendor-in 0x01 16: status=0x00000000 usbd=0x00000000 bytes=16 "
      "data=fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0",
      "bulk-out 0x01 4096: status=0x00000000 usbd=0x00000000 bytes=4096",
      // The pattern bulk-out sent, whole and then in a full and a short piece.
      "bulk-in 0x81 4096: status=0x00000000 usbd=0x00000000 bytes=4096 data=fnv:3bb83dc5",
      "cancel-in 0x81 64: status=0xc0000120 usbd=0xc0010000 bytes=0",
      "fault stall 0x81: injected",
      "bulk-in 0x81 64: status=0xc0000001 usbd=0xc0000004 bytes=0",
      "bulk-in 0x81 64: status=0xc0000001 usbd=0xc0000004 bytes=0",
      "reset-pipe 0x81: status=0x00000000 usbd=0x00000000",
      "bulk-out 0x01 100: status=0x00000000 usbd=0x00000000 bytes=100",
      "bulk-in 0x81 64: status=0x00000000 usbd=0x00000000 bytes=64 data=fnv:f4a29bc5",
      "bulk-in 0x81 64: status=0x00000000 usbd=0x00000000 bytes=36 data=fnv:2c5becfd",
      "unplug-in 0x81 64: status=0xc000000e usbd=0xc0007000 bytes=0",
      "bulk-in 0x81 64: status=0xc000000e usbd=0xc0007000 bytes=0",
  };
}

}  // namespace usbsim
}  // namespace ksim
