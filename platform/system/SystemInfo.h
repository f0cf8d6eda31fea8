#pragma once

#include <cstdint>
#include <string>

// What the simulated machine says about its system. The Windows version and
// the computer name are the ones recorded in the machine's registry, so
// each simulated machine can be a different Windows; unrecorded parts fall
// back to a Windows 10 22H2 machine named after the host.
namespace platform::system {

// Where the version is recorded: HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion",
// values "CurrentMajorVersionNumber", "CurrentMinorVersionNumber" (REG_DWORD),
// "CurrentBuildNumber" and "CSDVersion" (REG_SZ).
inline constexpr char16_t kCurrentVersionPath[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Where the computer name is recorded: value "ComputerName" (REG_SZ).
inline constexpr char16_t kComputerNamePath[] = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

struct OsVersionInfo {
  uint32_t major_version = 0;
  uint32_t minor_version = 0;
  uint32_t build_number = 0;
  std::u16string service_pack;  // "Service Pack 1", or empty
};

// Like GetVersionExW. Defaults 10.0.19045 and no service pack. False when
// the machine's registry cannot be read.
bool GetVersionEx(OsVersionInfo& info);

// Like GetComputerNameW with a buffer of `capacity` characters: the recorded
// name, or else the first label of the host name in upper case cut to the 15
// characters of a NetBIOS name. False when the name and its NUL do not fit.
bool GetComputerName(uint32_t capacity, std::u16string& name);

// Whether the system offers an IPv6 transport (an AF_INET6 socket opens).
bool HasIPv6Transport();

}  // namespace platform::system
