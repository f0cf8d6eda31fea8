#pragma once

#include <string>

#include "common/Core/MachineId/HardwareId.h"
#include "platform/hardware/HardwareSource.h"

// The raw descriptions behind the hardware id components, read from a given
// source. Empty means nothing could be read; the readers of HardwareId.h
// turn that into the fallback texts.
namespace tarvo::hardware {

std::string RawPartitionText(platform::hardware::HardwareSource& source);
std::string RawGeometryText(platform::hardware::HardwareSource& source);
std::string RawSerialNumberText(platform::hardware::HardwareSource& source);
// Never empty.
std::string RawProcessorText(platform::hardware::HardwareSource& source);
std::string RawBiosText(platform::hardware::HardwareSource& source);
std::string RawAdapterText(platform::hardware::HardwareSource& source);

bool ReadRawSMBiosTables(platform::hardware::HardwareSource& source, SMBiosTable& table);
// The UUID text of a table, before the all-zeros and all-ones texts are
// dropped; empty when the table has no system information structure.
std::string SystemUUIDFromTable(const SMBiosTable& table);

// What the registry keeps as a string value, up to its first zero character.
std::u16string RegistryText(const platform::hardware::RegistryValue& value);
uint32_t LittleEndian32(const uint8_t* bytes);

}  // namespace tarvo::hardware
