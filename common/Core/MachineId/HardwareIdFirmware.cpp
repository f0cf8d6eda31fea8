/*
 * Reads the BIOS version from the registry and the system UUID from the SMBIOS structure table.
 * ReadRawSMBiosTables copies the source's table into a fixed, zero-filled buffer, and
 * SystemUUIDFromTable then walks the structures in that buffer until it meets the system
 * information. The walk relies on the zero filling, so a table must be filled or zeroed before it
 * is passed on.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/Core/MachineId/HardwareRawTexts.h"
#include "common/Core/Tools.h"

namespace tarvo::hardware {
namespace {

using platform::hardware::HardwareSource;

constexpr char16_t kSystemKey[] = u"HARDWARE\\DESCRIPTION\\System";
constexpr uint8_t kSystemInformationType = 1;
constexpr uint8_t kLastStandardType = 127;
constexpr size_t kUuidOffset = 8;
constexpr size_t kUuidSize = 16;

uint16_t Word16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The string area after a structure's formatted part: up to and with the
// first pair of zero bytes; 0 when no pair comes before the data's end.
uint32_t StringAreaSize(const SMBiosTable& table, uint32_t start) {
  // The bound keeps i + 1 inside the array. The search is not limited by table.length, so zeros
  // behind the data can also form the pair.
  for (uint32_t i = start; i < kSMBiosDataSize - 1; ++i) {
    if (table.data[i] == 0 && table.data[i + 1] == 0) {
      return i + 2 - start;
    }
  }
  return 0;
}

}  // namespace

std::string RawBiosText(HardwareSource& source) {
  auto key = source.OpenMachineKey(kSystemKey);
  if (!key) {
    return "";
  }
  auto version = key->QueryValue(u"SystemBiosVersion");
  if (!version || version->data.empty() ||
      (version->kind != platform::hardware::kRegSz && version->kind != platform::hardware::kRegMultiSz)) {
    return "";
  }
  return Core::Tools::Utf16StringToUtf8(RegistryText(*version) + u";");
}

bool ReadRawSMBiosTables(HardwareSource& source, SMBiosTable& table) {
  // Clears what an earlier read left behind.
  std::memset(table.data, 0, sizeof(table.data));
  table.length = 0;
  platform::hardware::SmbiosTable found;
  switch (source.ReadSmbiosTable(found)) {
    case platform::hardware::SmbiosStatus::kUnavailable:
      return false;
    case platform::hardware::SmbiosStatus::kNoInstance:
      return true;
    case platform::hardware::SmbiosStatus::kFound:
      break;
  }
  table.major_version = found.major_version;
  table.minor_version = found.minor_version;
  // A table that does not fit leaves length at 0 but keeps the version numbers.
  if (found.data.size() < kSMBiosDataSize) {
    table.length = static_cast<uint32_t>(found.data.size());
    std::memcpy(table.data, found.data.data(), found.data.size());
  }
  return true;
}

std::string SystemUUIDFromTable(const SMBiosTable& table) {
  uint32_t offset = 0;
  while (offset < table.length && offset < kSMBiosDataSize - 1) {
    uint8_t type = table.data[offset];
    uint32_t formatted = table.data[offset + 1];
    if (type == kSystemInformationType) {
      // The UUID takes bytes 8 to 23 of the structure, so at least 24 bytes must be left.
      if (offset + kUuidOffset + kUuidSize > table.length) {
        return "";
      }
      const uint8_t* uuid = table.data + offset + kUuidOffset;
      char text[40];
      // Prints four little-endian 32-bit groups, not the usual UUID layout: bytes 01 to 10 (hex)
      // become 04030201-08070605-0c0b0a09-100f0e0d.
      std::snprintf(text, sizeof(text), "%08x-%04x%04x-%02x%02x%02x%02x-%02x%02x%02x%02x", LittleEndian32(uuid),
                    Word16(uuid + 6), Word16(uuid + 4), uuid[11], uuid[10], uuid[9], uuid[8], uuid[15], uuid[14],
                    uuid[13], uuid[12]);
      return text;
    }
    // For these types the zero pair is sought from the header on: 82 06 11 22 33 44 00 00 has size
    // 8.
    if (type > kLastStandardType) {
      formatted = 0;
    }
    uint32_t size = formatted + StringAreaSize(table, offset + formatted);
    // Without this stop a size of 0 would repeat the same offset forever.
    if (size == 0) {
      break;
    }
    offset += size;
  }
  return "";
}

}  // namespace tarvo::hardware
