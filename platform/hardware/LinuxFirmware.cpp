/*
 * Reads the firmware's DMI files through LinuxFiles for two independent answers: a registry key
 * with the BIOS version, and the raw SMBIOS table with its version.
 */
#include "platform/hardware/LinuxFirmware.h"

#include <cerrno>

namespace platform::hardware {

std::unique_ptr<StaticHardwareKey> MakeSystemKey(const LinuxFiles& files) {
  auto key = std::make_unique<StaticHardwareKey>();
  // Added unconditionally, so the subkey is listed even without a BIOS version.
  key->AddSubkey(u"CentralProcessor");
  auto version = files.ReadTrimmed("/sys/class/dmi/id/bios_version");
  if (version && !version->empty()) {
    key->SetMultiString(u"SystemBiosVersion", std::u16string(version->begin(), version->end()));
  }
  return key;
}

SmbiosStatus ReadSmbiosTable(const LinuxFiles& files, SmbiosTable& table) {
  int error = 0;
  auto data = files.Read("/sys/firmware/dmi/tables/DMI", &error);
  if (!data) {
    // Only ENOENT means no table; other errors, such as EACCES, give kUnavailable. The caller's
    // table stays untouched either way.
    return error == ENOENT ? SmbiosStatus::kNoInstance : SmbiosStatus::kUnavailable;
  }
  // Clears old version numbers, which stay 0 if the entry point is unreadable or unknown.
  table = SmbiosTable{};
  table.data.assign(data->begin(), data->end());
  auto entry = files.Read("/sys/firmware/dmi/tables/smbios_entry_point").value_or("");
  // The longer anchor shifts the version bytes: 7 and 8 here, 6 and 7 after "_SM_".
  if (entry.compare(0, 5, "_SM3_") == 0 && entry.size() > 8) {
    table.major_version = static_cast<uint8_t>(entry[7]);
    table.minor_version = static_cast<uint8_t>(entry[8]);
  } else if (entry.compare(0, 4, "_SM_") == 0 && entry.size() > 7) {
    table.major_version = static_cast<uint8_t>(entry[6]);
    table.minor_version = static_cast<uint8_t>(entry[7]);
  }
  return SmbiosStatus::kFound;
}

}  // namespace platform::hardware
