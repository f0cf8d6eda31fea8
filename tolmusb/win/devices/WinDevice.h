#pragma once

#include <string>

#include "tolmusb/win/devices/BaseDevice.h"

namespace tarvo::USB {

// A USB device found on a hub port of this machine. The hub's driver key and
// the port number address the port through the hub filter driver.
class WinDevice : public Device {
 public:
  WinDevice(std::u16string hub_driver_key, int port_number)
      : hub_driver_key_(std::move(hub_driver_key)), port_number_(port_number) {}

  // In the built-in table of dongles that may serve several clients at once.
  bool IsKnownDongle() const override;

  std::u16string GetHubDriverKey() const { return hub_driver_key_; }
  // 1-based.
  int GetPortNumber() const { return port_number_; }

 private:
  const std::u16string hub_driver_key_;
  const int port_number_;
};

}  // namespace tarvo::USB
