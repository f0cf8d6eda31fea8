#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/DeviceNotices.h"

// The serial ports of a machine as its serial driver would show them: each
// port a value of HARDWARE\DEVICEMAP\SERIALCOMM ("\Device\SerialN" naming
// the port), its name a link under the machine's "dev" folder to the tty
// that stands for it, and a COM port interface arriving or going.
namespace ksim::serial_ports {

// "serial-add <name> <tty>" and "serial-remove <name>": a Win32 result and
// a line for the operator.
uint32_t Run(const std::vector<std::string>& words, DeviceNotices& notices, std::string* text);
bool IsCommand(const std::vector<std::string>& words);

}  // namespace ksim::serial_ports
