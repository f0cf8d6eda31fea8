/*
 * Reads each component's raw description from a hardware source, turns it into a digest and joins
 * the results into one labelled text. BuildHardwareId walks kComponents and calls the reader of
 * each row whose bit is in the mask. Most readers put a fixed fallback in place of an empty raw
 * text, log the text and hash it; the UUID is decoded from the SMBIOS table and not hashed. Every
 * reader opens its own source and shares no state with the others, so they can run in any order.
 */
#include "common/Core/MachineId/HardwareId.h"

#include <memory>

#include "common/Core/Logging.h"
#include "common/Core/MachineId/HardwareRawTexts.h"
#include "common/Core/Tools.h"

namespace tarvo::hardware {
namespace {

// The returned source is a temporary that lives to the end of the full expression: pass *Machine()
// straight into a call and keep no reference to it.
std::unique_ptr<platform::hardware::HardwareSource> Machine() {
  return platform::hardware::CreateHardwareSource();
}

std::string OrFallback(std::string raw, const char* fallback) {
  return raw.empty() ? fallback : raw;
}

struct Component {
  int bit;
  const char* name;
  std::string (*read)();
};

// The rows are written in this order, so moving a row or changing a label changes the id of every
// machine.
constexpr Component kComponents[] = {
    {kHDDPartId, "HDDPartId=", GetHDDPartId}, {kHDDGeoId, "HDDGeoId=", GetHDDGeoId},
    {kHDDSnId, "HDDSnId=", GetHDDSnId},       {kCPUId, "CPUId=", GetCPUId},
    {kBiosId, "BiosId=", GetBiosId},          {kMACId, "MACId=", GetMACId},
    {kUuid, "Uuid=", GetSystemUUID},
};

}  // namespace

// Joins byte pairs, low byte first, up to the first zero: 41 00 42 00 00 00 gives "AB". A
// multi-string value therefore yields only its first string, and an odd last byte is ignored.
std::u16string RegistryText(const platform::hardware::RegistryValue& value) {
  std::u16string text;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (c == 0) {
      break;
    }
    text.push_back(c);
  }
  return text;
}

// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t LittleEndian32(const uint8_t* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t{bytes[3]} << 24);
}

std::string BuildHardwareId(int mask) {
  std::string id;
  for (const Component& component : kComponents) {
    if (mask & component.bit) {
      id += component.name + component.read() + ";";
    }
  }
  return id;
}

std::string GetHDDPartId() {
  TARVO_LOGGER(logger);
  std::string raw = OrFallback(RawPartitionText(*Machine()), "no-partid");
  logger.Debug("HDD partition id: %s", raw.c_str());
  return Core::Tools::Md5Hex(raw);
}

std::string GetHDDGeoId() {
  TARVO_LOGGER(logger);
  std::string raw = OrFallback(RawGeometryText(*Machine()), "no-geo");
  logger.Debug("HDD geometry id: %s", raw.c_str());
  return Core::Tools::Md5Hex(raw);
}

std::string GetHDDSnId() {
  TARVO_LOGGER(logger);
  std::string raw = OrFallback(RawSerialNumberText(*Machine()), "no-sn");
  logger.Debug("HDD serial number: %s", raw.c_str());
  return Core::Tools::Md5Hex(raw);
}

std::string GetCPUId() {
  TARVO_LOGGER(logger);
  std::string raw = RawProcessorText(*Machine());
  logger.Debug("CPU id: %s", raw.c_str());
  return Core::Tools::Md5Hex(raw);
}

std::string GetBiosId() {
  TARVO_LOGGER(logger);
  std::string raw = RawBiosText(*Machine());
  logger.Debug("BIOS id: %s", raw.c_str());
  return raw.empty() ? "-" : Core::Tools::Md5Hex(raw);
}

std::string GetMACId() {
  TARVO_LOGGER(logger);
  std::string raw = OrFallback(RawAdapterText(*Machine()), "no-mac");
  logger.Debug("MAC address id: %s", raw.c_str());
  return Core::Tools::Md5Hex(raw);
}

bool ReadRawSMBiosTables(SMBiosTable& table) {
  return ReadRawSMBiosTables(*Machine(), table);
}

std::string GetSystemUUID() {
  TARVO_LOGGER(logger);
  // On the heap because the table embeds a 64,000-byte array.
  auto table = std::make_unique<SMBiosTable>();
  std::string uuid;
  if (ReadRawSMBiosTables(*table) && table->length > 0) {
    uuid = SystemUUIDFromTable(*table);
  }
  // These values mark a UUID that was never set and tell no machine apart. The component is then
  // written as "Uuid=;".
  if (uuid == "00000000-00000000-00000000-00000000" || uuid == "ffffffff-ffffffff-ffffffff-ffffffff") {
    uuid.clear();
  }
  logger.Debug("system uuid: %s", uuid.c_str());
  return uuid;
}

}  // namespace tarvo::hardware
