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

#include "platform/win32/DeviceIo.h"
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
  using Handle = platform::win32::HANDLE;

  // The root keeps no children.
  void Clear() { children_.clear(); }
  // Every host controller's root hub under the root, numbered from 1 in the
  // order found.
  void EnumerateHostControllers(tarvo::DeviceMap& devices);
  // True when it added the root hub of the open controller `hcd`.
  bool EnumerateRootHub(Handle hcd, int number, tarvo::DeviceMap& devices);
  bool IsRootHubKnown(const std::u16string& driver_key) const;
  // Adds one hub node under this node and walks its ports; the new node,
  // or none when the hub could not be opened or asked (its node stays,
  // without children).
  CUsbDevInfo* EnumerateHub(const std::u16string& hub_name, const std::u16string& driver_key,
                            const std::u16string& location, tarvo::DeviceMap& devices);
  // This hub node's ports 1 to `port_count` on its open handle.
  void EnumerateHubPorts(Handle hub, int port_count, tarvo::DeviceMap& devices);
  void EnumeratePort(Handle hub, int port, const uint8_t* connection, tarvo::DeviceMap& devices);
  void AddDeviceRecord(Handle hub, int port, const uint8_t* descriptor, const std::u16string& text,
                       const std::u16string& location, tarvo::DeviceMap& devices) const;
  const CUsbDevInfo* FindHubByDriverKey(const std::u16string& driver_key) const;

  // "USBPORT/number" for root hub `number`, "parent:port" below it.
  static std::u16string MakeLocation(int number);
  static std::u16string MakeLocation(const std::u16string& parent, int port);
  static std::u16string GetHcdString(Handle hcd, uint32_t code);
  static std::u16string GetRootHubDriverKeyName(const std::u16string& hub_name, const std::u16string& controller_key);
  static bool GetConnectionInfoEx(Handle hub, int port, std::vector<uint8_t>& buffer);
  static std::u16string GetPortDriverKeyName(Handle hub, int port);
  static std::u16string GetPortHubName(Handle hub, int port);
  static std::u16string GetStringDescriptor(Handle hub, int port, uint8_t index, uint16_t language,
                                            const char* what);
  // The vendor and product's cached text, else its product string, else
  // the vendor's name.
  static std::u16string GetProductText(Handle hub, int port, uint16_t vendor_id, uint16_t product_id,
                                       uint8_t product_index);
  // Configuration 0 as the hub returned it; empty when it did not.
  static std::vector<uint8_t> GetConfigDescriptor(Handle hub, int port);
  // The first interface's class triple from a configuration descriptor.
  static void FillInterfaceClass(const std::vector<uint8_t>& config, uint8_t triple[3]);
  static std::u16string GetPortDeviceNameByHandle(Handle hub, int port, int mode, bool& connected);

  std::u16string text_;
  std::u16string driver_key_;
  uint8_t hub_ = 0;
  std::u16string location_;
  std::u16string name_;
  int port_ = 0;
  std::vector<std::unique_ptr<CUsbDevInfo>> children_;
};
