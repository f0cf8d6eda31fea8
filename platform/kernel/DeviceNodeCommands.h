#pragma once

// The kernel's side of the device-node requests of user programs
// (platform/win32/DeviceNodeRequests.h): a kernel host and the in-process
// link hand them here; a change is that of PnpManager::ChangeNode.

#include <cstdint>
#include <string>

#include "platform/win32/DeviceNodeRequests.h"

namespace ksim {

class Kernel;

namespace node_command = platform::win32::node_command;

bool IsDeviceNodeCommand(const std::string& command);
uint32_t RunDeviceNodeCommand(Kernel* kernel, const std::string& command, std::string* text);

}  // namespace ksim
