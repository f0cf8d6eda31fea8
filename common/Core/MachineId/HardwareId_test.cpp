// The hardware id of simulated machines, field by field: each raw text is
// spelled out here, so any change of a format or a fallback fails a test.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Core/Logging.h"
#include "common/Core/MachineId/HardwareId.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/MachineId/testing/HardwareIdFixture.h"
#include "common/Core/MachineId/HardwareRawTexts.h"
#include "common/Core/Tools.h"
#include "platform/hardware/LinuxHardwareSource.h"
#include "testing/LogCapture.h"

namespace tarvo::hardware {
namespace {

using testing::FixtureMachine;
using Core::Tools::Md5Hex;

// The device folder holds the SCSI attributes; the block folder below it holds the size and the
// partitions. BuildWorkstation and AddSataDisk join the two with a device link, so both paths must
// keep describing one disk.
constexpr char kDiskPath[] = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
constexpr char kDiskBlock[] = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";

// One line per leaf, in hex: leaf, subleaf, EAX, EBX, ECX, EDX. In leaf 0, EBX 756e6547 spells
// Genu from its lowest byte up; EDX and then ECX continue the vendor name.
constexpr char kCpuid[] =
    "0 0 0000000b 756e6547 6c65746e 49656e69\n"
    "1 0 000906ea 02100800 7ffafbbf bfebfbff\n"
    "2 0 76036301 00f0b5ff 00000000 80c30000\n"
    "4 0 1c004121 01c0003f 0000003f 00000000\n"
    "6 0 000027f7 00000002 00000009 00000000\n"
    "7 0 00000000 029c67af 00000000 9c000400\n"
    "a 0 07300404 00000000 00000000 00000603\n"
    "b 0 00000001 00000002 00000100 0000010f\n"
    "80000000 0 80000008 00000000 00000000 00000000\n"
    "80000001 0 00000000 00000000 00000121 2c100800\n"
    "80000002 0 65746e49 2952286c 726f4320 4d542865\n"
    "80000003 0 37692029 3037382d 43204b30 40205550\n"
    "80000004 0 372e3320 7a484730 00000000 00000000\n"
    "80000006 0 00000000 00000000 01006040 00000000\n"
    "80000008 0 00003027 00000000 00000000 00000000\n";

// Leaves 1, 6, 7 and 10 and the extended leaves 0x80000001, 0x80000005 and
// 0x80000007 are left out; leaf 0 loses its EAX, leaf 11 the low byte of
// EDX; leaves the processor does not list read as zeros.
constexpr char kProcessorText[] =
    "GenuineIntel;3700;"
    "9,0,4096,0000000000010000,00007FFFFFFEFFFF,15,4,8664,65536,6,40458;"
    "0=0-1970169159-1818588270-1231384169;2=1979933441-15775231-0--2134704128;3=0-0-0-0;"
    "4=469778721-29360191-63-0;5=0-0-0-0;8=0-0-0-0;9=0-0-0-0;11=1-2-256-256;"
    "2147483650=1702129225-693250156-1919894304-1297360997;"
    "2147483651=929636393-808925229-1126189872-1075860816;2147483652=925774624-2051557168-0-0;"
    "2147483654=0-0-16801856-0;2147483656=12327-0-0-0;";

// Builds three structures: BIOS information, system information and the end marker. Byte 0 of a
// structure is its type, byte 1 the length of its formatted part, and the next two its handle.
// Strings follow, each with a closing zero, and one more zero ends the set. SystemUuidFallbacks
// computes offsets from these sizes, so a changed string or length must be carried over there.
std::vector<uint8_t> SmbiosStructures() {
  std::vector<uint8_t> table = {
      // type 0, BIOS information: formatted part of 0x18 bytes, two strings
      0x00, 0x18, 0x00, 0x00, 0x01, 0x02, 0x00, 0xF0, 0x03, 0x7F, 0x80, 0x98, 0x8B, 0x3F, 0x01, 0x00,
      0x00, 0x00, 0x03, 0x0D, 0x01, 0x0E, 0xFF, 0xFF};
  // The extra 1 copies each closing zero. Two strings of seven bytes and the final zero make the
  // 15 used in the offsets of SystemUuidFallbacks.
  for (const char* text : {"Vendor", "1.14.0"}) {
    table.insert(table.end(), text, text + std::char_traits<char>::length(text) + 1);
  }
  table.push_back(0);
  // Length 0x1B is 27: eight bytes up to the UUID, its sixteen bytes and the three after it. The
  // string and its two zeros lie outside that length.
  std::vector<uint8_t> system = {0x01, 0x1B, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04};
  // The bytes run 00, 11, 22 up to ff, all different, so a wrong offset or byte order shows in the
  // text.
  for (int i = 0; i < 16; ++i) {
    system.push_back(static_cast<uint8_t>(i * 0x11));
  }
  system.insert(system.end(), {0x06, 0x05, 0x06, 'M', 'a', 'k', 'e', 'r', 0, 0});
  table.insert(table.end(), system.begin(), system.end());
  table.insert(table.end(), {0x7F, 0x04, 0x02, 0x00, 0x00, 0x00});
  return table;
}

// A desktop: GPT root partition on a SATA disk, two Intel adapters sharing
// one address, a virtio adapter, a USB adapter and a bridge, a BIOS version
// and an SMBIOS table.
void BuildWorkstation(FixtureMachine& machine) {
  machine.AddDevice(kDiskPath, "scsi");
  machine.Write(std::string(kDiskPath) + "/vendor", "ATA     \n");
  machine.Write(std::string(kDiskPath) + "/model", "Samsung SSD 860 \n");
  machine.Write(std::string(kDiskPath) + "/rev", "4B6Q\n");
  std::string serial = "S3Z9NB0K123456X";
  // A four-byte header precedes the serial number: page code 0x80 in the second byte and the
  // length, here 15, in the fourth.
  std::vector<uint8_t> page = {0x00, 0x80, 0x00, static_cast<uint8_t>(serial.size())};
  page.insert(page.end(), serial.begin(), serial.end());
  machine.WriteBytes(std::string(kDiskPath) + "/vpd_pg80", page);
  machine.AddBlockDevice(kDiskBlock, "8:0", 1000215216);
  machine.Link(std::string(kDiskBlock) + "/device", kDiskPath);
  machine.Write(std::string(kDiskBlock) + "/removable", "0\n");
  machine.Write(std::string(kDiskBlock) + "/queue/logical_block_size", "512\n");
  machine.AddBlockDevice(std::string(kDiskBlock) + "/sda2", "8:2", 998166528);
  machine.Write(std::string(kDiskBlock) + "/sda2/partition", "2\n");
  machine.Write(std::string(kDiskBlock) + "/sda2/start", "1050624\n");
  // The doubled backslash writes udev's escape for a blank literally; the expected text has a
  // plain blank there. The identifiers also change form, to upper case in braces.
  machine.Write("/run/udev/data/b8:2",
                "S:disk/by-partuuid/6f1c3e2a-9b1d-4c55-8a3e-0123456789ab\n"
                "E:ID_PART_ENTRY_SCHEME=gpt\n"
                "E:ID_PART_ENTRY_NAME=Linux\\x20root\n"
                "E:ID_PART_ENTRY_UUID=6f1c3e2a-9b1d-4c55-8a3e-0123456789ab\n"
                "E:ID_PART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4\n"
                "E:ID_PART_ENTRY_FLAGS=0x8000000000000000\n"
                "E:ID_PART_ENTRY_NUMBER=2\n");
  machine.MountRoot("8:2");

  // Model 158 and stepping 10 combine to the revision 158 * 256 + 10 = 40458 in kProcessorText.
  // The aperfmperf flag marks cpu MHz as momentary, so 4512 must not appear as the frequency.
  machine.Write("/proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
                "model name\t: Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz\nstepping\t: 10\ncpu MHz\t\t: 4512.133\n"
                "flags\t\t: fpu vme aperfmperf\n\n"
                "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 800.000\n\n");
  // The range 0-3 yields the processor mask 15 and the count 4. As cpuinfo spells out just two
  // processors, a count taken from there would fail the test.
  machine.Write("/sys/devices/system/cpu/online", "0-3\n");
  machine.Write("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "3700000\n");
  machine.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");
  // Registers are printed as signed 32-bit numbers, so EDX 80c30000 of leaf 2 appears as
  // -2134704128 after its separating hyphen. In leaf b, EDX 0x10f is cut to 0x100, which is 256.
  machine.Write("/kernel/cpuid", kCpuid);
  machine.Write("/kernel/machine", "x86_64\n");

  machine.Write("/sys/class/dmi/id/bios_version", "1.14.0\n");
  machine.WriteBytes("/sys/firmware/dmi/tables/DMI", SmbiosStructures());
  machine.Write("/sys/firmware/dmi/tables/smbios_entry_point", std::string("_SM3_\x18\x18\x03\x02", 9));

  // Both functions have the same vendor and device numbers, and eth0 and eth1 on them share an
  // address, which must appear once in the adapter text.
  for (const char* function : {"/sys/devices/pci0000:00/0000:00:1f.6", "/sys/devices/pci0000:00/0000:00:1f.7"}) {
    machine.AddDevice(function, "pci");
    machine.Write(std::string(function) + "/vendor", "0x8086\n");
    machine.Write(std::string(function) + "/device", "0x15bc\n");
  }
  machine.AddInterface("eth0", "a4:bb:6d:01:02:03", "/sys/devices/pci0000:00/0000:00:1f.6");
  machine.AddInterface("eth1", "a4:bb:6d:01:02:03", "/sys/devices/pci0000:00/0000:00:1f.7");
  machine.AddDevice("/sys/devices/pci0000:00/0000:00:03.0", "pci");
  machine.AddDevice("/sys/devices/pci0000:00/0000:00:03.0/virtio0", "virtio");
  machine.AddInterface("ens3", "52:54:00:12:34:56", "/sys/devices/pci0000:00/0000:00:03.0/virtio0");
  // The interface hangs under 1-2:1.0, while the vendor and product numbers sit on its parent 1-2.
  // Its address must stay out of the adapter text.
  machine.AddDevice("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", "usb");
  machine.AddDevice("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb");
  machine.Write("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/idVendor", "0bda\n");
  machine.Write("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/idProduct", "8153\n");
  machine.AddInterface("usb0", "00:e0:4c:68:00:01", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
  machine.AddInterface("docker0", "02:42:ac:11:00:01", "");
  // This path must match the folder AddInterface picks for an empty device path, or the bridge
  // type would not belong to docker0.
  machine.Write("/sys/devices/virtual/net/docker0/uevent", "DEVTYPE=bridge\nINTERFACE=docker0\n");
  machine.AddInterface("lo", "00:00:00:00:00:00", "", 772);
}

// Offsets are bytes: 1050624 * 512 = 537919488 for the start and 998166528 * 512 = 511061262336
// for the length. The flags 0x8000000000000000 appear in decimal.
constexpr char kWorkstationPartition[] =
    "1,537919488,511061262336,2,0,{0FC63DAF-8483-4772-8E79-3D69D8477DE4},"
    "{6F1C3E2A-9B1D-4C55-8A3E-0123456789AB},9223372036854775808,Linux root;";
// With 255 heads of 63 sectors a cylinder has 16065 sectors, so 1000215216 / 16065 gives 62260
// whole cylinders and the remainder is dropped.
constexpr char kWorkstationGeometry[] = "62260,12,255,63,512;";
// Serial number, vendor and model run together without separators and without their padding; the
// revision 4B6Q is not part of the text.
constexpr char kWorkstationSerial[] = "S3Z9NB0K123456XATASamsung SSD 860";
constexpr char kWorkstationAdapters[] = "52-54-00-12-34-56;a4-bb-6d-01-02-03;";
// The sixteen bytes are read as four little-endian 32-bit words, so 00 11 22 33 becomes 33221100.
constexpr char kWorkstationUuid[] = "33221100-77665544-bbaa9988-ffeeddcc";

// The raw readers get their source explicitly, while BuildHardwareId finds the same machine
// through the fixture's environment. The raw texts are compared as well because a differing hash
// would not tell which field changed.
TEST(HardwareId, WorkstationGivesEveryComponentFromItsRawText) {
  FixtureMachine machine;
  BuildWorkstation(machine);
  auto source = platform::hardware::CreateFixtureHardwareSource(machine.folder());
  EXPECT_EQ(RawPartitionText(*source), kWorkstationPartition);
  EXPECT_EQ(RawGeometryText(*source), kWorkstationGeometry);
  EXPECT_EQ(RawSerialNumberText(*source), kWorkstationSerial);
  EXPECT_EQ(RawProcessorText(*source), kProcessorText);
  EXPECT_EQ(RawBiosText(*source), "1.14.0;");
  EXPECT_EQ(RawAdapterText(*source), kWorkstationAdapters);

  EXPECT_EQ(BuildHardwareId(kAllHardwareIdComponents),
            "HDDPartId=" + Md5Hex(kWorkstationPartition) + ";HDDGeoId=" + Md5Hex(kWorkstationGeometry) +
                ";HDDSnId=" + Md5Hex(kWorkstationSerial) + ";CPUId=" + Md5Hex(kProcessorText) +
                ";BiosId=" + Md5Hex("1.14.0;") + ";MACId=" + Md5Hex(kWorkstationAdapters) + ";Uuid=" +
                kWorkstationUuid + ";");
}

TEST(HardwareId, MaskSelectsComponentsInTableOrder) {
  FixtureMachine machine;
  BuildWorkstation(machine);
  EXPECT_EQ(BuildHardwareId(0), "");
  // The mask names the UUID first, yet the geometry leads the result: the caller's order has no
  // effect.
  EXPECT_EQ(BuildHardwareId(kUuid | kHDDGeoId), "HDDGeoId=" + Md5Hex(kWorkstationGeometry) + ";Uuid=" +
                                                    kWorkstationUuid + ";");
  // The bits 0x020 and 0x100 add nothing to the id.
  EXPECT_EQ(BuildHardwareId(kBiosId | 0x020 | 0x100), "BiosId=" + Md5Hex("1.14.0;") + ";");
}

// Fallbacks differ by component: the disk and adapter ones are words that are then hashed, the
// BIOS one is a bare hyphen and the UUID one is empty. The processor text keeps its fixed system
// values, with zeros for mask, count, level and revision.
TEST(HardwareId, BareMachineGivesEveryFallback) {
  FixtureMachine machine;
  const std::string processor = "9,0,4096,0000000000010000,00007FFFFFFEFFFF,0,0,8664,65536,0,0;";
  EXPECT_EQ(BuildHardwareId(kAllHardwareIdComponents),
            "HDDPartId=" + Md5Hex("no-partid") + ";HDDGeoId=" + Md5Hex("no-geo") + ";HDDSnId=" + Md5Hex("no-sn") +
                ";CPUId=" + Md5Hex(processor) + ";BiosId=-;MACId=" + Md5Hex("no-mac") + ";Uuid=;");
}

TEST(HardwareId, LogsEveryRawTextAtDebugLevel) {
  FixtureMachine machine;
  machine.Write("/sys/class/dmi/id/bios_version", "F12\n");
  velmora::test::LogCapture& capture = velmora::test::LogCapture::Get();
  // The capture is obtained through a shared accessor, so lines from earlier tests must go before
  // the ids are built.
  capture.Clear();
  BuildHardwareId(kAllHardwareIdComponents);
  std::vector<std::string> logged;
  for (const auto& line : capture.Lines()) {
    if (line.level <= Core::Logging::kDebug) logged.push_back(line.function + ": " + line.text);
  }
  const std::vector<std::string> expected = {
      "hardware::GetHDDPartId: HDD partition id: no-partid",
      "hardware::GetHDDGeoId: HDD geometry id: no-geo",
      "hardware::GetHDDSnId: HDD serial number: no-sn",
      "hardware::GetCPUId: CPU id: 9,0,4096,0000000000010000,00007FFFFFFEFFFF,0,0,8664,65536,0,0;",
      "hardware::GetBiosId: BIOS id: F12;",
      "hardware::GetMACId: MAC address id: no-mac",
      "hardware::GetSystemUUID: system uuid: ",
  };
  EXPECT_EQ(logged, expected);
}

// A machine layout and its partition text. The builder is a plain function pointer, so the lambdas
// in the table cannot capture anything.
struct PartitionCase {
  const char* name;
  void (*build)(FixtureMachine&);
  const char* expected;
};

// No block size file is written, yet the expected texts count 512 bytes a sector: 2097152 * 512 =
// 1073741824 for the whole disk.
void AddSataDisk(FixtureMachine& machine) {
  machine.AddDevice(kDiskPath, "scsi");
  machine.AddBlockDevice(kDiskBlock, "8:0", 2097152);
  machine.Link(std::string(kDiskBlock) + "/device", kDiskPath);
}

// The start 2048 * 512 = 1048576 and the length 1048576 * 512 = 536870912 recur in the expected
// texts; 1048576 is bytes in the first and sectors in the second.
void AddFirstPartition(FixtureMachine& machine) {
  AddSataDisk(machine);
  machine.AddBlockDevice(std::string(kDiskBlock) + "/sda1", "8:1", 1048576);
  machine.Write(std::string(kDiskBlock) + "/sda1/partition", "1\n");
  machine.Write(std::string(kDiskBlock) + "/sda1/start", "2048\n");
}

// The file name carries 8:1, so this entry belongs to the partition from AddFirstPartition.
void AddMbrEntry(FixtureMachine& machine) {
  machine.Write("/run/udev/data/b8:1",
                "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0x7\nE:ID_PART_ENTRY_FLAGS=0x80\n");
}

const PartitionCase kPartitionCases[] = {
    {"MBR partition from udev's entry", [](FixtureMachine& machine) {
       AddFirstPartition(machine);
       AddMbrEntry(machine);
       machine.MountRoot("8:1");
     },
     "0,1048576,536870912,1,0,7,1,1,2048;"},
    {"Linux MBR type is not one Windows recognises", [](FixtureMachine& machine) {
       AddFirstPartition(machine);
       // 0x83 is 131 in decimal. With no flags line the boot field is 0 too.
       machine.Write("/run/udev/data/b8:1", "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0x83\n");
       machine.MountRoot("8:1");
     },
     "0,1048576,536870912,1,0,131,0,0,2048;"},
    {"no partition entry: the older request, with the root path", [](FixtureMachine& machine) {
       // Without udev's entry the text opens with the root path, and the 2048 start sectors come
       // before the partition number 1.
       AddFirstPartition(machine);
       machine.MountRoot("8:1");
     },
     "C:\\,1048576,536870912,2048,1,0,0,0,0;"},
    {"Windows folder on drive D reads volume D", [](FixtureMachine& machine) {
       AddFirstPartition(machine);
       machine.Write("/kernel/windows_directory", "D:\\WINDOWS\n");
       machine.MountRoot("8:1");
     },
     "D:\\,1048576,536870912,2048,1,0,0,0,0;"},
    {"failing Windows folder call means drive C", [](FixtureMachine& machine) {
       AddFirstPartition(machine);
       machine.Write("/kernel/windows_directory", "");
       machine.MountRoot("8:1");
     },
     "C:\\,1048576,536870912,2048,1,0,0,0,0;"},
    {"file system on the whole disk", [](FixtureMachine& machine) {
       AddSataDisk(machine);
       machine.MountRoot("8:0");
     },
     "2,0,1073741824,0,0;"},
    {"root on device-mapper over the partition", [](FixtureMachine& machine) {
       AddFirstPartition(machine);
       AddMbrEntry(machine);
       // The mapped device has fewer sectors than the partition, so a length of 1040384 * 512 =
       // 532676608 would reveal that the wrong device was measured.
       machine.AddBlockDevice("/sys/devices/virtual/block/dm-0", "253:0", 1040384);
       machine.Link("/sys/devices/virtual/block/dm-0/slaves/sda1", std::string(kDiskBlock) + "/sda1");
       machine.MountRoot("253:0");
     },
     "0,1048576,536870912,1,0,7,1,1,2048;"},
    {"anonymous device number: found by the mounted device's name", [](FixtureMachine& machine) {
       AddFirstPartition(machine);
       AddMbrEntry(machine);
       // Nothing is linked for 0:33 under /sys/dev/block, so the source /dev/sda1 has to lead to
       // the partition.
       machine.Write("/proc/self/mountinfo", "27 1 0:33 /@ / rw,relatime - btrfs /dev/sda1 rw\n");
     },
     "0,1048576,536870912,1,0,7,1,1,2048;"},
    {"root on an overlay: no volume", [](FixtureMachine& machine) {
       AddFirstPartition(machine);
       // Neither the number nor the source names a block device, and the partition that does exist
       // must not be taken instead.
       machine.Write("/proc/self/mountinfo", "27 1 0:33 / / rw - overlay overlay rw\n");
     },
     ""},
};

TEST(HardwareId, PartitionTextFollowsTheVolume) {
  for (const PartitionCase& test : kPartitionCases) {
    SCOPED_TRACE(test.name);
    // A fresh machine for each case keeps the files of one from reaching the next.
    FixtureMachine machine;
    test.build(machine);
    auto source = platform::hardware::CreateFixtureHardwareSource(machine.folder());
    EXPECT_EQ(RawPartitionText(*source), test.expected);
  }
}

TEST(HardwareId, DiskSerialNumberSources) {
  {
    SCOPED_TRACE("NVMe: serial and model, no vendor");
    FixtureMachine machine;
    const std::string controller = "/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0";
    machine.AddDevice(controller, "nvme");
    machine.Write(controller + "/serial", "S4EWNX0R123456      \n");
    machine.Write(controller + "/model", "Samsung SSD 970 EVO Plus 1TB            \n");
    machine.AddBlockDevice(controller + "/nvme0n1", "259:0", 1953525168);
    machine.Link(controller + "/nvme0n1/device", controller);
    // AddBlockDevice makes this link only below a folder named block. The namespace lies under its
    // controller, so the link is added by hand.
    machine.Link("/sys/block/nvme0n1", controller + "/nvme0n1");
    auto source = platform::hardware::CreateFixtureHardwareSource(machine.folder());
    EXPECT_EQ(RawSerialNumberText(*source), "S4EWNX0R123456Samsung SSD 970 EVO Plus 1TB");
  }
  {
    SCOPED_TRACE("no device information: SMART identify data");
    FixtureMachine machine;
    machine.AddBlockDevice("/sys/devices/platform/ide/block/hda", "3:0", 1024);
    machine.MountRoot("3:0");
    // In ATA identify data the serial number starts at word 10, hence byte 20. The zeros after its
    // 15 characters must not reach the text.
    std::vector<uint8_t> identity(512);
    std::string serial = "WD-WCC4N1234567";  // Linux gives it in reading order
    std::copy(serial.begin(), serial.end(), identity.begin() + 20);
    machine.WriteBytes("/kernel/ata_identity/hda", identity);
    auto source = platform::hardware::CreateFixtureHardwareSource(machine.folder());
    EXPECT_EQ(RawSerialNumberText(*source), "WD-WCC4N1234567");
  }
  {
    SCOPED_TRACE("neither");
    FixtureMachine machine;
    machine.AddBlockDevice("/sys/devices/platform/ide/block/hda", "3:0", 1024);
    machine.MountRoot("3:0");
    auto source = platform::hardware::CreateFixtureHardwareSource(machine.folder());
    EXPECT_EQ(RawSerialNumberText(*source), "");
    // The raw text stays empty; the fallback word enters only in the reader that hashes.
    EXPECT_EQ(GetHDDSnId(), Md5Hex("no-sn"));
  }
}

TEST(HardwareId, ProcessorFrequencyStaysPutWhileTheClockMoves) {
  FixtureMachine machine;
  machine.Write("/proc/cpuinfo", "vendor_id\t: AuthenticAMD\ncpu MHz\t\t: 2096.023\nflags\t\t: fpu\n");
  // One source serves both expectations, so it has to read cpuinfo anew on each call.
  auto source = platform::hardware::CreateFixtureHardwareSource(machine.folder());
  EXPECT_EQ(RawProcessorText(*source).substr(0, 18), "AuthenticAMD;2096;");
  // With APERF/MPERF "cpu MHz" is the momentary clock: left out.
  machine.Write("/proc/cpuinfo", "vendor_id\t: AuthenticAMD\ncpu MHz\t\t: 3012.5\nflags\t\t: fpu aperfmperf\n");
  EXPECT_EQ(RawProcessorText(*source).substr(0, 15), "AuthenticAMD;9,");
}

TEST(HardwareId, SystemUuidFallbacks) {
  FixtureMachine machine;
  std::vector<uint8_t> table = SmbiosStructures();
  // 0x18 + 15 skips the first structure; bytes 8 to 23 of the next one are its UUID.
  std::fill(table.begin() + 0x18 + 15 + 8, table.begin() + 0x18 + 15 + 24, 0xFF);
  machine.WriteBytes("/sys/firmware/dmi/tables/DMI", table);
  EXPECT_EQ(GetSystemUUID(), "");  // all ones
  std::fill(table.begin() + 0x18 + 15 + 8, table.begin() + 0x18 + 15 + 24, 0x00);
  machine.WriteBytes("/sys/firmware/dmi/tables/DMI", table);
  EXPECT_EQ(GetSystemUUID(), "");  // all zeros

  // A table of 64,000 bytes or more is not taken.
  table = SmbiosStructures();
  // The zeros added after the end marker leave the structures intact, so the size alone decides.
  // The read still reports success, with length 0, and one byte less brings the UUID back.
  table.resize(kSMBiosDataSize);
  machine.WriteBytes("/sys/firmware/dmi/tables/DMI", table);
  auto read = std::make_unique<SMBiosTable>();
  EXPECT_TRUE(ReadRawSMBiosTables(*read));
  EXPECT_EQ(read->length, 0u);
  EXPECT_EQ(GetSystemUUID(), "");
  table.resize(kSMBiosDataSize - 1);
  machine.WriteBytes("/sys/firmware/dmi/tables/DMI", table);
  EXPECT_EQ(GetSystemUUID(), kWorkstationUuid);

  // A table that cannot be read.
  machine.Remove("/sys/firmware/dmi/tables/DMI");
  // A file below DMI turns that path into a folder, which cannot be read as a table. The old file
  // has to be removed first, as no folder can be created over it.
  machine.Write("/sys/firmware/dmi/tables/DMI/unreadable", "");
  EXPECT_FALSE(ReadRawSMBiosTables(*read));
  EXPECT_EQ(GetSystemUUID(), "");
}

TEST(HardwareIdCache, KeepsTheFirstIdForTheProcess) {
  FixtureMachine machine;
  BuildWorkstation(machine);
  // Sized before the threads start, so the references stay valid and each thread writes its own
  // element.
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (std::string& id : ids) {
    threads.emplace_back([&id] { id = Core::Tools::GetHardwareId(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The ids are compared with each other and not with a fixed text, so this holds even if an
  // earlier caller in the process had filled the cache.
  for (const std::string& id : ids) {
    EXPECT_EQ(id, ids.front());
  }
  machine.Write("/sys/class/dmi/id/bios_version", "1.15.0\n");
  // Shows that the new BIOS version does change a rebuilt id; without that the next check would
  // prove nothing.
  EXPECT_NE(BuildHardwareId(kAllHardwareIdComponents), ids.front());
  EXPECT_EQ(Core::Tools::GetHardwareId(), ids.front());
}

}  // namespace
}  // namespace tarvo::hardware
