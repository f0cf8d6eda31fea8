// The rules of the raw texts that a Linux machine cannot show (adapters
// without a class entry, odd component ids, odd descriptor offsets, ATAPI
// drives, odd SMBIOS tables), driven through a scripted source.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Core/MachineId/HardwareRawTexts.h"
#include "platform/hardware/HardwareKeys.h"

namespace tarvo::hardware {
namespace {

using namespace platform::hardware;

// A disk whose answers are set through its public fields. The partition and geometry queries give
// nothing, since the cases here exercise only the serial number.
class ScriptedDisk : public StorageDevice {
 public:
  std::optional<PartitionInformationEx> GetPartitionInfoEx() override { return std::nullopt; }
  std::optional<PartitionInformation> GetPartitionInfo() override { return std::nullopt; }
  std::optional<DiskGeometry> GetDriveGeometry() override { return std::nullopt; }
  bool QueryDeviceDescriptor(uint32_t buffer_size, std::vector<uint8_t>& out) override {
    // A disk without a descriptor fails the probe, which sends RawSerialNumberText to SMART.
    if (!descriptor) {
      return false;
    }
    // Cut to the requested size, so the 8-byte probe sees only the start and the code must take
    // the full size from byte 4.
    out.assign(descriptor->begin(), descriptor->begin() + std::min<size_t>(buffer_size, descriptor->size()));
    return true;
  }
  std::optional<SmartVersion> GetSmartVersion() override { return smart_version; }
  std::optional<std::vector<uint8_t>> ReceiveDriveData(const SmartCommand& command) override {
    // Only the matching identify command is answered, so a wrong choice between ATA and ATAPI
    // shows up as an empty serial number.
    if (command.command != answered_command) {
      return std::nullopt;
    }
    std::vector<uint8_t> answer(kSmartAnswerHeader + 512);
    std::string serial = "ZA1B2C3D";  // drive word order: pairs swapped
    for (size_t i = 0; i < serial.size(); ++i) {
      // Byte 20 is where word 10 starts. The exclusive or swaps each pair: 'Z' goes to byte 21 and
      // 'A' to byte 20. The bytes after the eight characters stay zero and end the text.
      answer[kSmartAnswerHeader + 20 + (i ^ 1)] = static_cast<uint8_t>(serial[i]);
    }
    return answer;
  }

  std::optional<std::vector<uint8_t>> descriptor;
  std::optional<SmartVersion> smart_version;
  uint8_t answered_command = kAtaIdentify;
};

// A machine that has nothing until a test fills in its disk, keys or adapters. Queries that no
// case here needs give an empty or failing answer.
class ScriptedSource : public HardwareSource {
 public:
  std::optional<std::u16string> SystemWindowsDirectory() override { return u"C:\\Windows"; }
  uint32_t LogicalDrives() override { return 0; }
  std::unique_ptr<StorageDevice> OpenDevice(const std::u16string&) override {
    // Each open hands out a copy, so the scripted disk stays unchanged and can be opened again.
    return disk ? std::make_unique<ScriptedDisk>(*disk) : nullptr;
  }
  std::unique_ptr<HardwareKey> OpenMachineKey(const std::u16string& path) override {
    // Paths are matched exactly, including case, so a test must spell a key just as the code under
    // test does.
    auto found = keys.find(path);
    return found == keys.end() ? nullptr : std::make_unique<StaticHardwareKey>(found->second);
  }
  SystemInfo GetSystemInfo() override { return {}; }
  std::unique_ptr<ProcessorIdentification> OpenProcessorIdentification() override { return nullptr; }
  AdapterList GetAdaptersInfo(uint32_t buffer_size) override {
    AdapterList list;
    list.required_size = static_cast<uint32_t>(adapters.size()) * kAdapterInfoSize;
    // The empty list is tested first; otherwise its required size of 0 would fit any buffer and
    // count as success.
    list.status = adapters.empty()                    ? AdapterListStatus::kNoData
                  : list.required_size > buffer_size ? AdapterListStatus::kBufferOverflow
                                                      : AdapterListStatus::kSuccess;
    if (list.status == AdapterListStatus::kSuccess) {
      list.adapters = adapters;
    }
    return list;
  }
  SmbiosStatus ReadSmbiosTable(SmbiosTable&) override { return SmbiosStatus::kNoInstance; }

  std::optional<ScriptedDisk> disk;
  std::map<std::u16string, StaticHardwareKey> keys;
  std::vector<NetworkAdapter> adapters;
};

// Must equal the path used by the adapter code. With another spelling the class key would not be
// found, and every adapter would be kept.
const std::u16string kClassKey = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// An entry needs both halves: the subkey name in the class key, so that the enumeration finds it,
// and a key of its own under the full path, so that it can be opened.
void AddClassEntry(ScriptedSource& source, const std::u16string& subkey, const std::u16string& component_id,
                   const std::u16string& instance_id) {
  source.keys[kClassKey].AddSubkey(subkey);
  StaticHardwareKey entry;
  entry.SetString(u"ComponentId", component_id);
  entry.SetString(u"NetCfgInstanceId", instance_id);
  source.keys[kClassKey + u"\\" + subkey] = entry;
}

// Only the last byte varies, so the final pair of digits in an expected text names the adapter it
// came from.
NetworkAdapter Adapter(const std::string& name, uint8_t last) {
  return NetworkAdapter{name, {0x00, 0x15, 0x5d, 0x00, 0x00, last}};
}

// Each case gives one adapter one class entry and checks whether its address survives. The short
// ids pin down the prefix comparison and the least size, where a small change in the code would go
// unnoticed with ordinary ids.
TEST(HardwareIdRules, PhysicalAdaptersByComponentId) {
  struct Case {
    const char16_t* component_id;
    bool kept;
  } const kCases[] = {
      {u"PCI\\VEN_8086&DEV_15BC", true},
      {u"vmbus\\{f8615163-df3e-46c5-913f-f2d2f965ed0e}", true},
      {u"VMBus\\x", true},
      {u"usb\\vid_0bda&pid_8153", false},
      {u"root\\vms_mp", false},
      {u"ms_ndiswanip", false},  // no backslash
      {u"\\pci", false},         // backslash first
      {u"pc\\x", true},          // only the characters before the backslash are compared
      {u"v\\xyz", true},
      {u"pcie\\x", true},
      {u"p\\", true},   // 6 bytes with the terminator, over the least size
      {u"abc", false},  // no backslash
      {u"a", true},     // 4 bytes: unusable, as if the adapter had no entry
  };
  for (const Case& test : kCases) {
    // Narrows the id character by character for the failure message, which works because the ids
    // are ASCII.
    SCOPED_TRACE(std::string(test.component_id, test.component_id + std::char_traits<char16_t>::length(test.component_id)));
    ScriptedSource source;
    AddClassEntry(source, u"0000", test.component_id, u"{GUID-A}");
    // The name must equal the entry's instance id, or the adapter would count as unknown and be
    // kept in every case.
    source.adapters = {Adapter("{GUID-A}", 1)};
    EXPECT_EQ(RawAdapterText(source) == "00-15-5d-00-00-01;", test.kept);
  }
}

TEST(HardwareIdRules, AdapterTableEdges) {
  ScriptedSource source;
  AddClassEntry(source, u"0000", u"root\\tap0901", u"{VIRTUAL}");
  AddClassEntry(source, u"0001", u"pci\\ven_1af4", u"{PHYSICAL}");
  // Unusable entries are skipped without stopping the enumeration.
  source.keys[kClassKey].AddSubkey(u"");
  // Comes after the empty subkey name, so this adapter is left out only if the enumeration went
  // past that name. The id is long enough to be used, but 'x' begins neither bus name.
  AddClassEntry(source, u"0003", u"x\\", u"{OTHER-BUS}");
  source.adapters = {Adapter("{VIRTUAL}", 1), Adapter("{PHYSICAL}", 2), Adapter("{NO-ENTRY}", 3),
                     Adapter("{physical}", 4), Adapter("{PHYSICAL}", 2), Adapter("{OTHER-BUS}", 5)};
  // A virtual adapter is left out; one without an entry is kept; names are
  // matched exactly, so "{physical}" has no entry and is kept; the same
  // address appears once.
  EXPECT_EQ(RawAdapterText(source), "00-15-5d-00-00-02;00-15-5d-00-00-03;00-15-5d-00-00-04;");
}

// The first request ends in an overflow and the second, with 14,080 bytes, succeeds. There is no
// class key, so all 20 adapters are kept.
TEST(HardwareIdRules, ManyAdaptersStillGiveTheirAddresses) {
  ScriptedSource source;
  for (uint8_t i = 0; i < 20; ++i) {  // 20 x 704 bytes overflow the first 11,264-byte list
    source.adapters.push_back(Adapter("{A" + std::to_string(i) + "}", i));
  }
  std::string text = RawAdapterText(source);
  // An address has 17 characters and its semicolon makes 18.
  EXPECT_EQ(text.size(), 20u * 18u);
  EXPECT_EQ(text.substr(0, 18), "00-15-5d-00-00-00;");
}

// The status is neither overflow nor success, so the text is empty without a second request.
TEST(HardwareIdRules, NoAdaptersGiveNothing) {
  ScriptedSource source;
  EXPECT_EQ(RawAdapterText(source), "");
}

// Builds a storage descriptor with a 40-byte header followed by the texts, so offset 40 is the
// first character of the texts. The offsets are written as given, even when they point nowhere.
std::vector<uint8_t> Descriptor(uint32_t vendor, uint32_t product, uint32_t serial, const std::string& texts) {
  std::vector<uint8_t> bytes(40);
  auto put = [&bytes](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  // The texts go in before the size is written, because the size at byte 4 counts them too.
  bytes.insert(bytes.end(), texts.begin(), texts.end());
  put(0, 40);
  put(4, static_cast<uint32_t>(bytes.size()));
  put(12, vendor);
  put(16, product);
  put(24, serial);
  return bytes;
}

// The string literals carry the s suffix so that their embedded zeros are kept. In the first case
// "ATA" starts at 40, "SSD1" at 44 and "SN42" at 49, and the serial number is still written first.
TEST(HardwareIdRules, DescriptorOffsets) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::vector<uint8_t> descriptor;
    const char* expected;
  } const kCases[] = {
      {"serial, vendor, product in that order", Descriptor(40, 44, 49, "ATA\0SSD1\0SN42\0"s), "SN42ATASSD1"},
      {"offset 0 and all ones give nothing", Descriptor(0, 0xFFFFFFFF, 40, "SN42\0"s), "SN42"},
      {"offset past the end gives nothing", Descriptor(500, 40, 45, "PROD\0SN\0"s), "SNPROD"},
      {"a text runs to the end when unterminated", Descriptor(0, 0, 40, "SERIAL"s), "SERIAL"},
      {"nothing at all", Descriptor(0, 0, 0, ""s), ""},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    ScriptedSource source;
    // The disk must exist before its fields are set, and without one OpenDevice returns null.
    source.disk.emplace();
    source.disk->descriptor = test.descriptor;
    EXPECT_EQ(RawSerialNumberText(source), test.expected);
  }
}

// No case sets a descriptor, so all of them take the SMART route. The third number of the version
// is the device map: 0x11 contains the ATAPI bit 0x10, 0x01 does not, and 0x00 means no drive.
TEST(HardwareIdRules, SmartOnlyWhenTheDescriptorFails) {
  struct Case {
    const char* name;
    std::optional<SmartVersion> version;
    uint8_t answered_command;
    const char* expected;
  } const kCases[] = {
      {"ATA drive", SmartVersion{1, 1, 0x01, 7}, kAtaIdentify, "ZA1B2C3D"},
      {"ATAPI drive", SmartVersion{1, 1, 0x11, 7}, kAtapiIdentify, "ZA1B2C3D"},
      {"ATA drive asked as ATAPI fails", SmartVersion{1, 1, 0x01, 7}, kAtapiIdentify, ""},
      {"no drive in the map", SmartVersion{1, 1, 0x00, 7}, kAtaIdentify, ""},
      {"no SMART", std::nullopt, kAtaIdentify, ""},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    ScriptedSource source;
    source.disk.emplace();
    source.disk->smart_version = test.version;
    source.disk->answered_command = test.answered_command;
    EXPECT_EQ(RawSerialNumberText(source), test.expected);
  }
}

struct TableCase {
  const char* name;
  std::vector<uint8_t> data;
  const char* expected;
};

// A system information structure of 29 bytes: 0x1B, or 27, formatted bytes and the zero pair that
// stands for no strings. The UUID begins at byte 8.
std::vector<uint8_t> SystemStructure() {
  std::vector<uint8_t> structure = {0x01, 0x1B, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04};
  // Sixteen different bytes, so any mix-up of their order shows in the printed UUID.
  for (int i = 1; i <= 16; ++i) {
    structure.push_back(static_cast<uint8_t>(i));
  }
  structure.insert(structure.end(), {0x06, 0x05, 0x06, 0, 0});
  return structure;
}

std::vector<uint8_t> Join(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A structure with no formatted part and no zero pair before the data's end:
// its size comes out as 0, which must end the walk.
std::vector<uint8_t> Unterminated() {
  // One byte shorter than the table's array, whose last byte stays zero. That single zero follows
  // a 0x05, so it forms no pair.
  std::vector<uint8_t> data(kSMBiosDataSize - 1, 0x05);
  data[1] = 0x00;
  return data;
}

// Calls the walk directly on hand-made tables. The structure with strings has 4 formatted bytes
// and a 5-byte string area, so the walk moves on by 9 and lands on the system information. The
// first OEM structure ends after 4 bytes instead of 10; from there the walk reads field bytes as
// headers and jumps past the system information. The cut table has 23 bytes, one fewer than the
// UUID needs.
TEST(HardwareIdRules, SmbiosWalk) {
  const std::vector<uint8_t> system = SystemStructure();
  const char* kUuid = "04030201-08070605-0c0b0a09-100f0e0d";
  const TableCase kCases[] = {
      {"system information first", SystemStructure(), kUuid},
      {"after a structure with strings", Join({0x00, 0x04, 0x00, 0x00, 'A', 0, 'B', 0, 0}, SystemStructure()), kUuid},
      {"after a structure without strings", Join({0x03, 0x05, 0x00, 0x00, 0x07, 0, 0}, SystemStructure()), kUuid},
      // Above type 127 the walk counts no formatted part: here it stops at
      // the first zero pair inside the OEM structure's fields.
      {"OEM structure counted by its first zero pair", Join({0x82, 0x08, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0, 0}, SystemStructure()), ""},
      {"OEM structure without zeros in its fields", Join({0x82, 0x06, 0x11, 0x22, 0x33, 0x44, 0, 0}, SystemStructure()), kUuid},
      {"system information cut short", std::vector<uint8_t>(system.begin(), system.begin() + 23), ""},
      {"no system information", {0x00, 0x04, 0x00, 0x00, 0, 0, 0x7F, 0x04, 0x00, 0x00, 0, 0}, ""},
      {"a structure of size 0 ends the walk", Unterminated(), ""},
  };
  for (const TableCase& test : kCases) {
    SCOPED_TRACE(test.name);
    // A new table for each case, so the bytes behind the copied data are zero and nothing of the
    // previous case remains.
    auto table = std::make_unique<SMBiosTable>();
    std::copy(test.data.begin(), test.data.end(), table->data);
    table->length = static_cast<uint32_t>(test.data.size());
    EXPECT_EQ(SystemUUIDFromTable(*table), test.expected);
  }
}

}  // namespace
}  // namespace tarvo::hardware
