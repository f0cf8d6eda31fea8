#include "platform/machine/MachineRoot.h"

#include <cstdlib>

namespace platform {

std::string MachineRoot() {
  if (const char* root = std::getenv(kMachineRootVariable); root && *root) {
    return root;
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/velmora/machine";
}

std::string MachinePath(const std::string& relative) {
  return MachineRoot() + "/" + relative;
}

std::string DevicePath(const std::string& device_name) {
  return MachinePath("dev/" + device_name);
}

}  // namespace platform
