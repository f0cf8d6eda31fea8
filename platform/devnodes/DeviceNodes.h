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

// The instance paths of the nodes installed in setup class `class_guid`
// ("{XXXXXXXX-...}", compared ignoring case), in the registry's order.
std::vector<std::u16string> NodesOfClass(const std::u16string& class_guid);
// A text value of the node "Enum\<instance path>" (or of its "Device
// Parameters" with `parameters`); the first string of a multi-string; empty
// when it cannot be read.
std::u16string NodeText(const std::u16string& instance_path, const std::u16string& name, bool parameters = false);

// The "Driver" value of the node "Enum\<instance path>"; empty when none.
std::u16string DriverKeyOfInstance(const std::u16string& instance_path);

}  // namespace platform::devnodes
