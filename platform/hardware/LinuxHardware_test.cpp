/*
 * Tests the text parsers, link handling, partition helpers and adapter naming without relying on
 * the host's hardware. The file-based tests lay out a small /sys tree in a temporary folder and
 * point LinuxFiles at it, so expected paths are relative to that folder.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/hardware/LinuxFiles.h"
#include "platform/hardware/LinuxNetwork.h"
#include "platform/hardware/LinuxStorage.h"
#include "testing/TempFolder.h"

namespace platform::hardware {
namespace {

namespace fs = std::filesystem;

using velmora::test::TempFolder;

TEST(LinuxFiles, TextHelpers) {
  // Ends in a newline, as sysfs files do; ParseCpuList trims it.
  EXPECT_EQ(ParseCpuList("0-3,6,8-9\n"), (std::vector<unsigned>{0, 1, 2, 3, 6, 8, 9}));
  EXPECT_EQ(ParseCpuList(""), std::vector<unsigned>{});
  // The final "\x" has no digits after it and must come through unchanged.
  EXPECT_EQ(UdevUnescape("Linux\\x20root\\x2fboot\\x"), "Linux root/boot\\x");
  EXPECT_EQ(Trim(" \tATA     \n"), "ATA");
}

TEST(LinuxFiles, LinksDoNotLeaveTheFixture) {
  TempFolder root("velmora-linuxhw");
  root.Write("/sys/devices/pci0/vendor", "0x8086\n");
  fs::create_directories(root.path() + "/sys/class/net/eth0");
  // Three steps up from eth0 reach /sys, so the link resolves to /sys/devices/pci0.
  fs::create_symlink("../../../devices/pci0", root.path() + "/sys/class/net/eth0/device");
  // The target lies outside the root, so Resolve must refuse it although the link itself is valid.
  fs::create_symlink("/etc", root.path() + "/sys/class/net/eth0/outside");
  LinuxFiles files(root.path());
  EXPECT_EQ(files.Resolve("/sys/class/net/eth0/device"), "/sys/devices/pci0");
  // Reads through the link inside the root; base 16 accepts the "0x" prefix.
  EXPECT_EQ(files.ReadNumber("/sys/class/net/eth0/device/vendor", 16), 0x8086u);
  EXPECT_EQ(files.Resolve("/sys/class/net/eth0/outside"), std::nullopt);
  EXPECT_EQ(files.Read("/missing"), std::nullopt);
}

TEST(LinuxStorage, PartitionTypesAndGuids) {
  for (uint8_t type : {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x86, 0x87, 0xC7, 0x8B, 0x8C}) {
    EXPECT_TRUE(IsRecognizedPartitionType(type)) << int{type};
  }
  // The high bit is not simply ignored: 0x87 is recognized like 0x07, but 0x81 and 0x84 are not,
  // although 0x01 and 0x04 are.
  for (uint8_t type : {0x00, 0x05, 0x0F, 0x82, 0x83, 0x8E, 0xEE, 0xEF, 0x81, 0x84}) {
    EXPECT_FALSE(IsRecognizedPartitionType(type)) << int{type};
  }
  // Braces and mixed-case digits are both accepted.
  auto guid = ParseGuid("{C12A7328-f81f-11d2-ba4b-00a0c93ec93b}");
  ASSERT_TRUE(guid);
  EXPECT_EQ(guid->data1, 0xC12A7328u);
  EXPECT_EQ(guid->data2, 0xF81F);
  EXPECT_EQ(guid->data3, 0x11D2);
  // The last eight bytes keep their reading order, from BA to 3B.
  EXPECT_EQ(guid->data4[0], 0xBA);
  EXPECT_EQ(guid->data4[7], 0x3B);
  // One text lacks its last group, the other starts with a character that is not a hex digit.
  EXPECT_FALSE(ParseGuid("c12a7328-f81f-11d2-ba4b"));
  EXPECT_FALSE(ParseGuid("g12a7328-f81f-11d2-ba4b-00a0c93ec93b"));
}

TEST(LinuxNetwork, ComponentIdNamesTheBus) {
  TempFolder root("velmora-linuxhw");
  // Creates a device folder whose "subsystem" link ends in the bus name, which is the part
  // SubsystemOf returns.
  auto device = [&root](const std::string& path, const std::string& bus) {
    fs::create_directories(root.path() + path);
    fs::create_directories(root.path() + "/sys/bus/" + bus);
    fs::create_symlink(fs::relative(root.path() + "/sys/bus/" + bus, root.path() + path), root.path() + path + "/subsystem");
  };
  // An empty device_path makes a virtual interface, one without a "device" link.
  auto interface = [&root](const std::string& name, const std::string& device_path) {
    std::string folder = root.path() + "/sys/devices/virtual/net/" + name;
    fs::create_directories(folder);
    if (!device_path.empty()) {
      fs::create_symlink(fs::relative(root.path() + device_path, folder), folder + "/device");
    }
  };
  device("/sys/devices/pci0000:00/0000:00:1f.6", "pci");
  root.Write("/sys/devices/pci0000:00/0000:00:1f.6/vendor", "0x8086\n");
  root.Write("/sys/devices/pci0000:00/0000:00:1f.6/device", "0x15bc\n");
  root.Write("/sys/devices/pci0000:00/0000:00:1f.6/subsystem_vendor", "0x1028\n");
  root.Write("/sys/devices/pci0000:00/0000:00:1f.6/subsystem_device", "0x0869\n");
  root.Write("/sys/devices/pci0000:00/0000:00:1f.6/revision", "0x10\n");
  interface("eth0", "/sys/devices/pci0000:00/0000:00:1f.6");
  device("/sys/devices/LNXSYSTM:00/VMBUS:00/f8615163-0000-1000-2000-000d3a000001", "vmbus");
  root.Write("/sys/devices/LNXSYSTM:00/VMBUS:00/f8615163-0000-1000-2000-000d3a000001/class_id",
             "{f8615163-df3e-46c5-913f-f2d2f965ed0e}\n");
  interface("eth1", "/sys/devices/LNXSYSTM:00/VMBUS:00/f8615163-0000-1000-2000-000d3a000001");
  device("/sys/devices/platform/virtio-mmio.0", "platform");
  // Nested inside the platform device, because the name expected for eth2 is that of the parent
  // and not of virtio0.
  device("/sys/devices/platform/virtio-mmio.0/virtio0", "virtio");
  interface("eth2", "/sys/devices/platform/virtio-mmio.0/virtio0");
  interface("veth1", "");
  // Like veth1 it has no device link; its DEVTYPE line is what sets it apart.
  root.Write("/sys/devices/virtual/net/br0/uevent", "DEVTYPE=bridge\n");

  LinuxFiles files(root.path());
  fs::create_directories(root.path() + "/sys/class/net");
  for (const char* name : {"eth0", "eth1", "eth2", "veth1", "br0"}) {
    // Two steps up from /sys/class/net lead to /sys, so each link ends in the virtual/net folder
    // made above.
    fs::create_symlink("../../devices/virtual/net/" + std::string(name), root.path() + "/sys/class/net/" + name);
  }
  // The subsys part puts the subsystem device before its vendor: 0869, then 1028.
  EXPECT_EQ(ComponentIdOf(files, "eth0"), "pci\\ven_8086&dev_15bc&subsys_08691028&rev_10");
  EXPECT_EQ(ComponentIdOf(files, "eth1"), "vmbus\\{f8615163-df3e-46c5-913f-f2d2f965ed0e}");
  EXPECT_EQ(ComponentIdOf(files, "eth2"), "platform\\virtio-mmio.0");
  EXPECT_EQ(ComponentIdOf(files, "veth1"), "root\\net");
  EXPECT_EQ(ComponentIdOf(files, "br0"), "root\\bridge");
}

}  // namespace
}  // namespace platform::hardware
