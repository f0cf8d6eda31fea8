#pragma once

// The using node's link to the virtual hub driver for one remote device:
// checks that the driver and the outside stub are there, opens the
// driver's control device, adds a virtual device under this translator's
// device number, hands the driver the read pool and the write pool, and at
// the end removes the device. Records then move through the base's
// operations. The transport calls Startup, moves records, then Interrupt
// and Shutdown.

#include <cstdint>

#include "tolmusb/win/usb/BaseUsbTranslator.h"

namespace tarvo::USB {

class ClientUsbTranslator : public BaseUsbTranslator {
 public:
  // Takes the next device number.
  ClientUsbTranslator();

  // True when the virtual hub's control device opens and the stub runs.
  static bool CheckDrivers();
  bool OpenDriver();
  // Always true.
  bool CloseDriver();

  // 0, or 2 (a driver is missing), 22 (the driver was not opened or the
  // add failed), 12 (a pool was not handed over).
  int Startup() override;
  // Removes the virtual device and closes the driver; 0.
  int Shutdown() override;
  int CreateVirtualDevice();
  int RemoveVirtualDevice();

  uint32_t device_number() const { return device_number_; }

  // The number of a new device: the tick count, made to differ from the
  // number before it when both come in the same millisecond.
  static uint32_t NextDeviceNumber();

 private:
  // Sends the add or remove record; the Win32 error, 0 on success.
  uint32_t SendDeviceRecord(uint32_t code, platform::win32::HANDLE event, bool* was_pending);

  const uint32_t device_number_;
};

}  // namespace tarvo::USB
