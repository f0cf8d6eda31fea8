/*
 * Swaps the machine root variable for folders under one temporary folder, and puts it back on
 * destruction.
 */
#include "testing/ScopedMachineRoot.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/machine/MachineRoot.h"

namespace velmora::test {

ScopedMachineRoot::ScopedMachineRoot() : folder_("velmora-machine") {
  // Copied before UseMachine overwrites the variable; an unset variable leaves previous_ empty,
  // which the destructor tells apart from an empty value.
  if (const char* previous = getenv(platform::kMachineRootVariable)) previous_ = previous;
  UseMachine("machine");
}

ScopedMachineRoot::~ScopedMachineRoot() {
  if (previous_) {
    setenv(platform::kMachineRootVariable, previous_->c_str(), 1);
  } else {
    unsetenv(platform::kMachineRootVariable);
  }
}

void ScopedMachineRoot::UseMachine(const std::string& name) {
  path_ = folder_ / name;
  std::filesystem::create_directories(path_);
  setenv(platform::kMachineRootVariable, path_.c_str(), 1);
}

}  // namespace velmora::test
