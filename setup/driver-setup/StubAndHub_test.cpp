// The stub and virtual hub steps on their own, with the INF files built
// beside this test: an incomplete stub class key is repaired keeping its
// filters, and a virtual hub node registered by a step whose driver
// installation fails is taken away again (a node there before stays).

#include "setup/driver-setup/StubAndHub.h"

#include <gtest/gtest.h>

#include "platform/registry/RegistryTesting.h"
#include "platform/setupapi/DeviceSetup.h"
#include "setup/common/Devices.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace registry = platform::registry;
namespace setupapi = platform::setupapi;

const std::u16string kStubClassPath = std::u16string(setupapi::kClassKey) + u"\\" + rigwell::kStubClass;

// The names come in the order the registry lists them, and the test compares that order too:
// UPPERFILTERS ahead of Class shows that the filters were there before the class was installed.
std::vector<std::u16string> ValueNames() {
  registry::Key key;
  std::vector<registry::ValueInfo> values;
  std::vector<std::u16string> names;
  if (registry::Key::Open(registry::Hive::kLocalMachine, kStubClassPath, registry::KEY_READ, key) != 0 ||
      key.EnumValues(values) != 0) {
    return names;
  }
  for (const registry::ValueInfo& value : values) names.push_back(value.name);
  return names;
}

// A missing key and a missing value both give an empty list; ValueNames is what tells them apart.
std::vector<std::u16string> UpperFilters() {
  registry::Key key;
  registry::ValueInfo value;
  if (registry::Key::Open(registry::Hive::kLocalMachine, kStubClassPath, registry::KEY_READ, key) != 0 ||
      key.GetValue(u"UPPERFILTERS", value) != 0) {
    return {};
  }
  return registry::TextsFromData(value.data);
}

// In the second case Stale is the key's only value, so the key goes and nothing is restored. In
// the third, two values reach the limit and both stay. In the fourth, one value is too few, but
// the sub-key keeps the key from being deleted.
TEST(StubClassKeyTest, AKeyWithFewerThanTwoValuesIsMadeAgainWithItsFilters) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, std::vector<std::u16string>>> values;
    bool with_subkey;
    std::vector<std::u16string> names_after;
    std::vector<std::u16string> filters_after;
  } cases[] = {
      {"only the filters", {{u"UPPERFILTERS", {u"StubFilter"}}}, false, {u"UPPERFILTERS", u"Class", u"", u"Icon"}, {u"StubFilter"}},
      {"one other value goes with the key", {{u"Stale", {u"x"}}}, false, {u"Class", u"", u"Icon"}, {}},
      {"two values stay", {{u"UPPERFILTERS", {u"StubFilter"}}, {u"Own", {u"x"}}}, false,
       {u"UPPERFILTERS", u"Own", u"Class", u"", u"Icon"}, {u"StubFilter"}},
      {"a key with sub-keys stays", {{u"UPPERFILTERS", {u"StubFilter"}}}, true,
       {u"UPPERFILTERS", u"Class", u"", u"Icon"}, {u"StubFilter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own machine root, because uninstalling removes only the service and would
    // leave the class key to the next case.
    velmora::test::ScopedMachineRoot machine;
    registry::Key key = registry::test_support::CreateMachineKey(kStubClassPath);
    for (const auto& [name, texts] : c.values) ASSERT_EQ(key.SetMultiString(name, texts), 0);
    if (c.with_subkey) registry::test_support::CreateMachineKey(kStubClassPath + u"\\0000");
    // No service exists yet to make the step succeed early, so true means that the copy, the class
    // and the service creation all worked.
    EXPECT_TRUE(rigwell::InstallUsbStub());
    EXPECT_EQ(ValueNames(), c.names_after);
    EXPECT_EQ(UpperFilters(), c.filters_after);
    EXPECT_EQ(rigwell::UninstallUsbStub(), rigwell::Removal::kRemoved);
    EXPECT_EQ(rigwell::UninstallUsbStub(), rigwell::Removal::kAbsent);
  }
}

// The driver files are not beside this test, so the driver installation
// fails after the node was registered.
TEST(VirtualHubNodeTest, ANodeRegisteredByAFailedStepIsRemovedAgain) {
  velmora::test::ScopedMachineRoot machine;
  // Starts as true, so that false afterwards proves the step cleared it.
  bool restart = true;
  EXPECT_FALSE(rigwell::InstallVirtualHub(restart));
  EXPECT_FALSE(restart);
  EXPECT_FALSE(setup::FindDeviceByHardwareId(u"nodrak")) << "rolled back";

  // A node with the same hardware ID is now made by hand. The step finds it, registers none of its
  // own, and so must leave it when the driver installation fails again.
  setupapi::DeviceInfoList list;
  size_t index = 0;
  ASSERT_EQ(list.CreateRootDevice(u"System", u"{4D36E97D-E325-11CE-BFC1-08002BE10318}", index), 0u);
  ASSERT_EQ(list.SetHardwareIds(index, {u"nodrak"}), 0u);
  ASSERT_EQ(list.RegisterDevice(index), 0u);
  EXPECT_FALSE(rigwell::InstallVirtualHub(restart));
  EXPECT_TRUE(setup::FindDeviceByHardwareId(u"nodrak")) << "not this step's node";
  // The removal goes by hardware ID, so it takes the node made by hand as well.
  EXPECT_EQ(rigwell::UninstallVirtualHub(), rigwell::Removal::kRemoved);
  EXPECT_EQ(rigwell::UninstallVirtualHub(), rigwell::Removal::kAbsent);
}

}  // namespace
