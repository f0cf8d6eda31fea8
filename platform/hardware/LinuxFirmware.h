#pragma once

#include <memory>

#include "platform/hardware/HardwareKeys.h"
#include "platform/hardware/LinuxFiles.h"

namespace platform::hardware {

// "HARDWARE\DESCRIPTION\System": "SystemBiosVersion" holds the DMI folder's
// BIOS version as the only string of a multi-string, and is missing when the
// firmware gives none.
std::unique_ptr<StaticHardwareKey> MakeSystemKey(const LinuxFiles& files);

// The raw SMBIOS structure table of /sys/firmware/dmi/tables with the
// version of its entry point. No such folder or table: kNoInstance; a table
// that may not be read (only root may): kUnavailable.
SmbiosStatus ReadSmbiosTable(const LinuxFiles& files, SmbiosTable& table);

}  // namespace platform::hardware
