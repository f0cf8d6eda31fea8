#pragma once

#include <cstdint>
#include <string>

// The machine's hardware id: a text of seven components (system volume
// partition, disk 0 geometry and serial number, processor, BIOS version,
// physical network adapters, SMBIOS system UUID), each but the UUID an MD5
// digest of a raw description so that no readable hardware data leaves the
// machine. The raw descriptions go to the log at debug level.
//
// Every call reads the machine afresh (hundreds of milliseconds on a real
// machine); keep the result with tarvo::Core::Tools::GetHardwareId. Any
// thread may call; nothing here fails outward: a source that cannot be read
// gives the component's fallback text.
namespace tarvo::hardware {

// Component bits, in the order the components are written.
enum HardwareIdComponent : int {
  kHDDPartId = 0x001,
  kHDDGeoId = 0x002,
  kHDDSnId = 0x004,
  kCPUId = 0x008,
  kBiosId = 0x010,
  kMACId = 0x040,
  kUuid = 0x200,
};
// The mask the service asks for: all seven components.
inline constexpr int kAllHardwareIdComponents = 607;

// "HDDPartId=...;HDDGeoId=...;" and so on for the components whose bits are
// set in `mask`; empty for a mask of 0.
std::string BuildHardwareId(int mask);

// One component's value each: the MD5 hex of its raw text or of its
// fallback ("no-partid", "no-geo", "no-sn", "no-mac"); the BIOS id is "-"
// when the BIOS gives no version.
std::string GetHDDPartId();
std::string GetHDDGeoId();
std::string GetHDDSnId();
std::string GetCPUId();
std::string GetBiosId();
std::string GetMACId();
// The SMBIOS system UUID as "xxxxxxxx-xxxxxxxx-xxxxxxxx-xxxxxxxx"; empty
// when there is none, or when it is all zeros or all ones.
std::string GetSystemUUID();

inline constexpr uint32_t kSMBiosDataSize = 64000;

struct SMBiosTable {
  uint8_t major_version = 0;
  uint8_t minor_version = 0;
  uint32_t length = 0;  // bytes of `data` in use
  uint8_t data[kSMBiosDataSize] = {};
};

// Fills `table` with the machine's raw SMBIOS structure table. False only
// when the table's provider cannot be reached; a machine without a table,
// or with one of kSMBiosDataSize bytes or more, gives true and length 0.
bool ReadRawSMBiosTables(SMBiosTable& table);

}  // namespace tarvo::hardware
