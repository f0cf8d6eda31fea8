#pragma once

// What a user program reads of the machine's device nodes and interfaces
// through SetupAPI and the configuration manager, as far as the USB tree
// walk asks: the present interfaces of a class, and a node's texts found by
// its driver key. Both are read from the machine's registry, where the
// kernel records them ("Control\DeviceClasses", "Enum"). Any thread.

#include <string>
#include <vector>

namespace platform::devnodes {

// The device paths ("\\?\USB#...#{class}") of the class's enabled
// interfaces; `interface_class` as "{XXXXXXXX-...}".
std::vector<std::u16string> PresentInterfacePaths(const std::u16string& interface_class);

// The value `name` (such as "DeviceDesc") of the device node whose driver
// key equals `driver_key`, ignoring case; empty when there is none.
std::u16string NodeTextByDriverKey(const std::u16string& driver_key, const std::u16string& name);

// The "Driver" value of the node "Enum\<instance path>"; empty when none.
std::u16string DriverKeyOfInstance(const std::u16string& instance_path);

}  // namespace platform::devnodes
