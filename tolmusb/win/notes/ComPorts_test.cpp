/*
 * Checks the serial port enumeration against registry keys that the test writes itself. It
 * enumerates once with no SERIALCOMM key, then adds values and Ports class nodes and enumerates
 * again into the same map. The cases cover real, virtual-only and doubly named ports, and the
 * choice of friendly name.
 */
#include <gtest/gtest.h>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"
#include "tolmusb/win/notes/Notifications.h"

namespace tarvo::USB {
namespace {

using platform::registry::test_support::CreateMachineKey;

constexpr char16_t kSerialComm[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Writes a Ports class device under Enum. PortName goes into the "Device Parameters" subkey, where
// Windows keeps it, and the other values onto the node itself.
void AddPortsNode(const std::u16string& instance, const std::u16string& port, const std::u16string& hardware_id,
                  const std::u16string& friendly) {
  auto node = CreateMachineKey(u"SYSTEM\\CurrentControlSet\\Enum\\" + instance);
  node.SetString(u"ClassGUID", u"{4D36E978-E325-11CE-BFC1-08002BE10318}");
  node.SetMultiString(u"HardwareID", {hardware_id});
  node.SetString(u"FriendlyName", friendly);
  CreateMachineKey(u"SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters")
      .SetString(u"PortName", port);
}

TEST(ComPorts, ListsSerialCommPortsWithTheirFriendlyNames) {
  velmora::test::ScopedMachineRoot machine;
  DeviceMap devices;
  EnumerateComPorts(devices);
  EXPECT_TRUE(devices.empty());  // no SERIALCOMM key

  auto serialcomm = CreateMachineKey(kSerialComm);
  serialcomm.SetString(u"\\Device\\Serial0", u"COM1");
  serialcomm.SetString(u"\\Device\\VSerial1", u"COM1");  // also virtual
  serialcomm.SetString(u"\\Device\\VSerial7", u"COM9");  // only virtual: not listed
  serialcomm.SetString(u"\\Device\\Serial2", u"COM3");
  // COM5 gets no Ports node, so the enumeration has only its port name to go by.
  serialcomm.SetString(u"\\Device\\Serial5", u"COM5");
  AddPortsNode(u"ACPI\\PNP0501\\0", u"COM1", u"ACPI\\PNP0501", u"Communications Port (COM1)");
  AddPortsNode(u"ROOT\\PORTS\\0000", u"COM3", u"TOLMSERIAL\\Port", u"Velmora virtual port");  // keeps its name
  // This hardware id does not start with "TOL", so COM9 is left out because of its SERIALCOMM flag
  // alone.
  AddPortsNode(u"ROOT\\PORTS\\0001", u"COM9", u"ACPI\\PNP0501", u"Never");

  EnumerateComPorts(devices);
  ASSERT_EQ(devices.size(), 3u);
  auto com1 = std::dynamic_pointer_cast<COM::Device>(devices["COM1"]);
  auto com3 = std::dynamic_pointer_cast<COM::Device>(devices["COM3"]);
  auto com5 = std::dynamic_pointer_cast<COM::Device>(devices["COM5"]);
  // Indexing the map with a missing key yields a null pointer, so this stops the test before one
  // is dereferenced.
  ASSERT_TRUE(com1 && com3 && com5);
  EXPECT_EQ(com1->GetId(), "COM/COM1");
  EXPECT_EQ(com1->GetFriendlyName(), "Communications Port (COM1)");
  EXPECT_TRUE(com1->IsAlsoVirtual());
  EXPECT_EQ(com3->GetFriendlyName(), "COM3");
  EXPECT_FALSE(com3->IsAlsoVirtual());
  EXPECT_EQ(com5->GetOriginalName(), "COM5");
  EXPECT_FALSE(devices.count("COM9"));
}

}  // namespace
}  // namespace tarvo::USB
