#pragma once

// The machine's USB topology as the Windows USB stack shows it: every host
// controller, its root hub, every port of every hub and every external hub
// below a port. One enumeration gives a tree of hub and port nodes and one
// record per connected device that is not a hub, keyed by its location
// ("USBPORT/1:4:2": root hub 1, port 4, port 2 of the hub there).
//
// A failed open, request or allocation skips what it concerns; nothing is
// reported but a smaller tree and map (and a log line for answers that came
// back malformed). One object is used by one thread at a time; enumerations
// may run in several threads at once (they share only the product-text
// cache, which has its own lock).

#include <memory>
#include <string>
#include <vector>

#include "tolmusb/win/devices/BaseDevice.h"

class CUsbDevInfo {
 public:
  CUsbDevInfo() = default;
  CUsbDevInfo(const CUsbDevInfo&) = delete;
  CUsbDevInfo& operator=(const CUsbDevInfo&) = delete;

  // Rebuilds the tree from nothing and fills `devices` (cleared first).
  void Enumerate(tarvo::DeviceMap& devices);
  // The symbolic name of the hub with this driver key, from a fresh
  // enumeration; empty when not found.
  static std::u16string GetHubNameByDriverKey(const std::u16string& driver_key);
  // A name of the device on the hub's port: its driver key (mode 1), its
  // product string else vendor name (mode 0), or "USB\VID_v&PID_p" (mode
  // 2). `connected` tells whether a device is there. Empty when none.
  static std::u16string GetPortDeviceName(const std::u16string& hub_driver_key, int port, int mode,
                                          bool& connected);

  // Hub node: the hub's description; port node: the device's product text,
  // a description, "Unknown device" or "Port%d: Free".
  const std::u16string& text() const { return text_; }
  const std::u16string& driver_key() const { return driver_key_; }
  bool is_hub() const { return hub_ != 0; }
  const std::u16string& location() const { return location_; }
  // Hub node: its symbolic name; port node: the driver key of its hub.
  const std::u16string& name() const { return name_; }
  int port() const { return port_; }
  const std::vector<std::unique_ptr<CUsbDevInfo>>& children() const { return children_; }

 private:
  class Walk;

  std::u16string text_;
  std::u16string driver_key_;
  uint8_t hub_ = 0;
  std::u16string location_;
  std::u16string name_;
  int port_ = 0;
  std::vector<std::unique_ptr<CUsbDevInfo>> children_;
};
