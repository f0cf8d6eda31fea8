/*
 * Builds the raw texts for the system volume's partition, the first disk's geometry and its serial
 * number. Each function opens a device from the given source, queries it and returns an empty text
 * when a needed step fails, which the callers replace with a fallback. Partition and geometry
 * values go through FieldList, while the serial number is cut out of a storage descriptor or, if
 * that cannot be queried, out of a SMART identify answer. The texts are hashed later, so field
 * order, separators and number format must stay as they are.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/Core/MachineId/HardwareRawTexts.h"
#include "common/Core/Tools.h"

namespace tarvo::hardware {
namespace {

using platform::hardware::HardwareSource;
using platform::hardware::StorageDevice;

constexpr char16_t kFirstDisk[] = u"\\Device\\Harddisk0\\DR0";
// Enough for the descriptor's version and size fields; the size, at byte 4, sets the length of the
// second query.
constexpr uint32_t kDescriptorProbeSize = 8;
// This and the next two are the positions of fields that hold offsets, not of the texts
// themselves.
constexpr size_t kSerialOffsetField = 24;
constexpr size_t kVendorOffsetField = 12;
constexpr size_t kProductOffsetField = 16;
constexpr uint32_t kNoOffset = 0xFFFFFFFF;
// Words 10 to 19 of the ATA identify data hold the serial number, two characters each, 20 in all.
constexpr size_t kSerialFirstWord = 10;
constexpr size_t kSerialWords = 10;
constexpr uint8_t kAtapiBits = 0x10;

// Fields of one raw description: decimal numbers and texts joined by ",",
// the whole ended by ";".
class FieldList {
 public:
  // The separator depends on the text so far, so the first field must not be empty if it is to
  // hold its place. A later empty field keeps its comma: a GPT partition without a name ends in
  // ",;".
  FieldList& Add(const std::u16string& field) {
    if (!text_.empty()) {
      text_ += u",";
    }
    text_ += field;
    return *this;
  }
  // Widens byte by byte, which is right only for ASCII such as numbers and GUIDs.
  FieldList& Add(const std::string& field) { return Add(std::u16string(field.begin(), field.end())); }
  template <typename Integer>
  FieldList& Number(Integer value) {
    return Add(std::to_string(value));
  }
  std::string Finish() const { return Core::Tools::Utf16StringToUtf8(text_ + u";"); }

 private:
  std::u16string text_;
};

// StringFromCLSID's form: upper case, in braces.
std::string GuidText(const platform::hardware::Guid& guid) {
  // The braces, digits and dashes take 38 characters, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1, guid.data2,
                guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return text;
}

// Gives 0 when the four bytes do not all lie inside the buffer; DescriptorText takes an offset of
// 0 as "no text".
uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset) {
  return offset + 4 > bytes.size() ? 0 : LittleEndian32(bytes.data() + offset);
}

// A text of the storage descriptor, by the offset in `field`.
std::string DescriptorText(const std::vector<uint8_t>& descriptor, size_t field) {
  uint32_t offset = ReadU32(descriptor, field);
  if (offset == 0 || offset == kNoOffset || offset >= descriptor.size()) {
    return "";
  }
  auto begin = descriptor.begin() + offset;
  return std::string(begin, std::find(begin, descriptor.end(), 0));
}

// Asks the drive itself for its identify data. The device map must show a drive, and its ATAPI bit
// picks the command, because the two kinds of drive answer different identify commands.
std::string SmartSerialNumber(StorageDevice& disk) {
  auto version = disk.GetSmartVersion();
  if (!version || version->ide_device_map == 0) {
    return "";
  }
  platform::hardware::SmartCommand command;
  command.command = (version->ide_device_map & kAtapiBits) ? platform::hardware::kAtapiIdentify
                                                           : platform::hardware::kAtaIdentify;
  auto answer = disk.ReceiveDriveData(command);
  if (!answer) {
    return "";
  }
  std::string serial;
  // The high byte of each word comes first in the text, so the stored bytes 'A', 'Z' are read as
  // "ZA". A short answer ends the loop with the characters found so far.
  for (size_t word = kSerialFirstWord; word < kSerialFirstWord + kSerialWords; ++word) {
    size_t low = platform::hardware::kSmartAnswerHeader + 2 * word;
    if (low + 1 >= answer->size()) {
      break;
    }
    serial.push_back(static_cast<char>((*answer)[low + 1]));
    serial.push_back(static_cast<char>((*answer)[low]));
  }
  return serial.substr(0, serial.find('\0'));
}

}  // namespace

std::string RawPartitionText(HardwareSource& source) {
  char16_t letter = platform::hardware::SystemDriveLetter(source.SystemWindowsDirectory());
  if (source.LogicalDrives() == 0) {
    return "";
  }
  auto volume = source.OpenDevice(u"\\DosDevices\\" + std::u16string(1, letter) + u":");
  if (!volume) {
    return "";
  }
  // The extended query is preferred because it covers both MBR and GPT; each style adds its own
  // fields after the five common ones.
  if (auto info = volume->GetPartitionInfoEx()) {
    FieldList fields;
    fields.Number(info->style).Number(info->starting_offset).Number(info->partition_length);
    fields.Number(info->partition_number).Number(int{info->rewrite_partition});
    if (info->style == platform::hardware::kPartitionStyleMbr) {
      fields.Number(int{info->partition_type}).Number(int{info->boot_indicator});
      fields.Number(int{info->recognized_partition}).Number(info->hidden_sectors);
    } else if (info->style == platform::hardware::kPartitionStyleGpt) {
      fields.Add(GuidText(info->partition_type_guid)).Add(GuidText(info->partition_id)).Number(info->attributes);
      // The name is limited to 36 UTF-16 units and then cut at its first zero, so padding never
      // reaches the text.
      std::u16string name = info->name.substr(0, 36);
      fields.Add(name.substr(0, name.find(u'\0')));
    }
    return fields.Finish();
  }
  // Tried only when the extended query gives nothing. This text starts with the drive, as in
  // "C:\,", and has another field order, so the same volume gives a different digest by this
  // route.
  if (auto info = volume->GetPartitionInfo()) {
    FieldList fields;
    fields.Add(std::u16string(1, letter) + u":\\").Number(info->starting_offset).Number(info->partition_length);
    fields.Number(info->hidden_sectors).Number(info->partition_number).Number(int{info->partition_type});
    fields.Number(int{info->boot_indicator}).Number(int{info->recognized_partition});
    fields.Number(int{info->rewrite_partition});
    return fields.Finish();
  }
  return "";
}

std::string RawGeometryText(HardwareSource& source) {
  auto disk = source.OpenDevice(kFirstDisk);
  if (!disk) {
    return "";
  }
  auto geometry = disk->GetDriveGeometry();
  if (!geometry) {
    return "";
  }
  FieldList fields;
  fields.Number(geometry->cylinders).Number(geometry->media_type).Number(geometry->tracks_per_cylinder);
  fields.Number(geometry->sectors_per_track).Number(geometry->bytes_per_sector);
  return fields.Finish();
}

std::string RawSerialNumberText(HardwareSource& source) {
  auto disk = source.OpenDevice(kFirstDisk);
  if (!disk) {
    return "";
  }
  // SMART is used only if this first probe fails. Once the probe has worked, a failure of the full
  // query gives an empty text.
  std::vector<uint8_t> header;
  if (!disk->QueryDeviceDescriptor(kDescriptorProbeSize, header)) {
    return SmartSerialNumber(*disk);
  }
  std::vector<uint8_t> descriptor;
  if (!disk->QueryDeviceDescriptor(ReadU32(header, 4), descriptor)) {
    return "";
  }
  // Serial, vendor and product are joined without separator or trimming; a missing one adds
  // nothing.
  return DescriptorText(descriptor, kSerialOffsetField) + DescriptorText(descriptor, kVendorOffsetField) +
         DescriptorText(descriptor, kProductOffsetField);
}

}  // namespace tarvo::hardware
