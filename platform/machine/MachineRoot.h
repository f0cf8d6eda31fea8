#pragma once

#include <string>

// One simulated computer keeps all of its machine-wide state (registry hives,
// services, drivers, devices, data folders) under one folder, named by the
// environment variable VELMORA_MACHINE, so several machines can share a host.
namespace platform {

inline constexpr const char* kMachineRootVariable = "VELMORA_MACHINE";

// The machine root: $VELMORA_MACHINE, or $HOME/.local/share/velmora/machine.
// Read on every call so that tests can switch machines.
std::string MachineRoot();

// A path under the machine root, made of the root and `relative`.
std::string MachinePath(const std::string& relative);

// Where device names ("COM3", "NodrakControl") live as files, sockets or
// links to ttys: the machine root's "dev" folder.
std::string DevicePath(const std::string& device_name);

}  // namespace platform
