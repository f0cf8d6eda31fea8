#pragma once

#include <string>

// Opening a device by its DOS name ("\\.\NodrakControl" or "NodrakControl"),
// as far as a program checks that a driver is there: a loaded driver
// publishes its device names in the machine root's "dev" folder.
namespace platform::device {

// True when the device can be opened now. The handle is closed at once.
bool CanOpenDevice(const std::string& dos_name);

}  // namespace platform::device
