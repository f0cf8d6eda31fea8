#pragma once

#include <string>

namespace tarvo {

// The account server's result code for the start-up result of a device
// connection's device side: 0 "OK", 2 "no_driver", 16 "device_busy",
// 19 "no_device_id", 105 "canceled", -16 "remote_device_busy", and "error"
// for any other.
std::string LaunchResultCode(int result);

}  // namespace tarvo
