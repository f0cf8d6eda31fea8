#pragma once

// Device nodes found by hardware id among the present ones. The walks print
// their step labels ("GetClassDevs(All Present Devices)",
// "GetDeviceRegistryProperty", "CallClassInstaller(REMOVE)",
// "EnumDeviceInfo") when a call fails.

#include <string>

namespace setup {

// An exact, case-sensitive match of one of a node's hardware ids.
bool FindDeviceByHardwareId(const std::u16string& hardware_id);

struct Removal {
  bool removed = false;     // at least one node was removed
  bool cut_short = false;   // a property read error ended the walk
  bool found = false;       // at least one node had the id
};
// Removes every present node with the id (compared without regard to case).
Removal RemoveDevicesByHardwareId(const std::u16string& hardware_id);

}  // namespace setup
