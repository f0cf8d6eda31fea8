#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// A local device that can be shared: a USB device or a serial port. The
// device watcher makes them; sessions read them. Any thread.
class BaseDevice {
 public:
  virtual ~BaseDevice() = default;
  // "USB/VID_..&PID_..&REV_.." with its suffix, or "COM/" and the port name.
  virtual std::string GetId() const = 0;
  // A USB device in the built-in table of known dongles; never a serial port.
  virtual bool IsKnownDongle() const = 0;
  // The hub port's location text of a USB device; a serial port's name.
  virtual std::string GetLocation() const = 0;
};

namespace USB {

// A USB device as its descriptors describe it.
class Device : public BaseDevice {
 public:
  // The first non-empty of the device's name texts, else one found by vendor.
  virtual std::string GetDisplayName() const = 0;
  virtual uint16_t GetVendorId() const = 0;
  virtual uint16_t GetProductId() const = 0;
  virtual uint16_t GetRevision() const = 0;
  virtual uint8_t GetClass() const = 0;
  virtual uint8_t GetSubClass() const = 0;
  virtual uint8_t GetProtocol() const = 0;
};

}  // namespace USB

namespace COM {

// A serial port.
class Device : public BaseDevice {
 public:
  virtual std::string GetPortName() const = 0;
  // The name as the port enumeration found it.
  virtual std::string GetEnumeratedName() const = 0;
  // The device manager's friendly name; empty when none.
  virtual std::string GetFriendlyName() const = 0;
  // A virtual port made for a port used remotely.
  virtual bool IsVirtual() const = 0;
};

}  // namespace COM
}  // namespace tarvo
