#pragma once

#include <memory>
#include <string>

#include "platform/hardware/HardwareSource.h"
#include "platform/hardware/KernelQueries.h"

namespace platform::hardware {

// The Windows answers made from a Linux system whose files lie under `root`
// ("/" for this host, a fixture folder in tests) and whose other facts come
// from `kernel`.
std::unique_ptr<HardwareSource> CreateLinuxHardwareSource(const std::string& root, std::unique_ptr<KernelQueries> kernel);

// The fixture folder of a simulated machine: its files ("proc", "sys",
// "run") under `folder`, the rest under `folder`/kernel.
std::unique_ptr<HardwareSource> CreateFixtureHardwareSource(const std::string& folder);

}  // namespace platform::hardware
