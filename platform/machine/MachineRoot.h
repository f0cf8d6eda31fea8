#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Where the machine's serial ports ("COM3") live as links to their ttys:
// the machine root's "dev" folder.
std::string DevicePath(const std::string& device_name);
// Whether `device_name` names one entry of that folder (no '/', not "." or
// "..", not empty), as a name that comes from elsewhere must before it is
// made a path.
bool IsDeviceName(const std::string& device_name);

// The Windows folder as the machine's programs name it; its files lie in
// the machine root's "Windows" folder.
inline constexpr char16_t kWindowsFolder[] = u"C:\\Windows";

// The part below the Windows folder of a path that names a file in it
// ("C:\Windows\X", "\SystemRoot\X", "%SystemRoot%\X", or "X" relative to it,
// as a service's ImagePath may be written), with '\' between its parts; none
// for any other path, and for one that would leave the folder ("..").
std::optional<std::u16string> BelowWindowsFolder(std::u16string_view path);

// A path as a program of the machine names it, as a file of this host: one
// in the Windows folder (an absolute Windows path) lies under the machine
// root; any other path keeps its place with its '\' made '/'.
std::string LocalPath(std::u16string_view path);

}  // namespace platform
