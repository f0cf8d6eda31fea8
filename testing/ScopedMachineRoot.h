#pragma once

#include <optional>
#include <string>

#include "testing/TempFolder.h"

namespace velmora::test {

// Points VELMORA_MACHINE at a new empty machine root while it lives, then
// restores the variable as it was and removes the folder. Tests that need
// several machines switch among named roots under the same folder.
class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  // The current machine root.
  const std::string& path() const { return path_; }
  // Makes the machine root `name` (an empty folder beside the first one
  // when new) the current one; switching back finds the old one as it was.
  void UseMachine(const std::string& name);

 private:
  TempFolder folder_;
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace velmora::test
