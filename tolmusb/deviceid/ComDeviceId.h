#pragma once

#include <string>

// COM device ids: "COM/" followed by the port name. Pure; any thread.
namespace tarvo::COM {

std::string MakeDeviceId(const std::string& port_name);

// False, with `port_name` untouched, for an id that does not start with
// "COM/". Otherwise `port_name` gets the first blank-delimited word after the
// prefix (at most 255 characters, empty when there is none), and the result
// tells whether there was one.
bool ParseDeviceId(const std::string& id, std::string& port_name);

}  // namespace tarvo::COM
