// The utilities both setup programs share: path joining, class filter
// lists, device nodes by hardware id, and services of kernel drivers.

#include <gtest/gtest.h>

#include "platform/registry/RegistryTesting.h"
#include "platform/service/ServiceManager.h"
#include "platform/setupapi/DeviceSetup.h"
#include "setup/common/ClassFilters.h"
#include "setup/common/Devices.h"
#include "setup/common/Paths.h"
#include "setup/common/Services.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace registry = platform::registry;
namespace setupapi = platform::setupapi;

// The same text as setup::kUsbClass.
constexpr char16_t kClass[] = u"{36FC9E60-C465-11CF-8056-444553540000}";

// The first four cases combine a left part with or without a final backslash and a right part with
// or without a leading one, and all must give C:\a\b. In the last two a side is empty, and no
// backslash may be added.
TEST(SetupPathsTest, JoinPathPutsOneBackslashBetweenTheParts) {
  struct Case {
    std::u16string left, right, joined;
  } cases[] = {
      {u"C:\\a", u"b", u"C:\\a\\b"},      {u"C:\\a\\", u"b", u"C:\\a\\b"}, {u"C:\\a", u"\\b", u"C:\\a\\b"},
      {u"C:\\a\\", u"\\b", u"C:\\a\\b"}, {u"", u"b", u"b"},                {u"a", u"", u"a"},
  };
  for (const Case& c : cases) EXPECT_EQ(setup::JoinPath(c.left, c.right), c.joined);
}

// Reads the upper list straight from the class key, so the test sees the order and spelling that
// HasClassFilter hides. "<missing>" keeps an absent key or value apart from an empty list.
std::vector<std::u16string> Filters() {
  registry::Key key;
  registry::ValueInfo value;
  if (setupapi::OpenClassKey(kClass, registry::KEY_READ, key) != 0 || key.GetValue(u"UPPERFILTERS", value) != 0) {
    return {u"<missing>"};
  }
  return registry::TextsFromData(value.data);
}

TEST(ClassFiltersTest, NamesAreAddedOnceAndRemovedWithoutRegardToCase) {
  velmora::test::ScopedMachineRoot machine;
  // Adding does not create the class key, so it fails until the key is made on the next line.
  EXPECT_FALSE(setup::AddClassFilter(kClass, u"QUsbHubFilter", true)) << "no class key";
  registry::test_support::CreateMachineKey(std::u16string(setupapi::kClassKey) + u"\\" + kClass);
  EXPECT_TRUE(setup::AddClassFilter(kClass, u"QUsbHubFilter", true));
  EXPECT_EQ(Filters(), std::vector<std::u16string>{u"QUsbHubFilter"});
  // The name is present in another case, so the call succeeds without writing; the list checked
  // below still has the first spelling, once.
  EXPECT_TRUE(setup::AddClassFilter(kClass, u"qusbhubfilter", true));
  EXPECT_TRUE(setup::AddClassFilter(kClass, u"Other", true));
  EXPECT_EQ(Filters(), (std::vector<std::u16string>{u"QUsbHubFilter", u"Other"}));
  EXPECT_TRUE(setup::HasClassFilter(kClass, u"OTHER", true));
  EXPECT_FALSE(setup::HasClassFilter(kClass, u"Other", false)) << "the lower list";
  EXPECT_FALSE(setup::RemoveClassFilter(kClass, u"Absent", true));
  EXPECT_TRUE(setup::RemoveClassFilter(kClass, u"QUSBHUBFILTER", true));
  EXPECT_TRUE(setup::RemoveClassFilter(kClass, u"other", true));
  // Removing the last name leaves the value in place with no names in it; were the value deleted,
  // Filters would return "<missing>".
  EXPECT_EQ(Filters(), std::vector<std::u16string>{}) << "just the final empty string";
}

// A root node with the ids, as the setup tool registers one.
void AddNode(const std::u16string& class_name, const std::vector<std::u16string>& ids) {
  // The node is created in the list, given its ids and only then registered. With no ids the
  // property is not set at all, which provides a node that the walks have to pass over.
  setupapi::DeviceInfoList list(u"{4D36E97D-E325-11CE-BFC1-08002BE10318}");
  size_t index = 0;
  ASSERT_EQ(list.CreateRootDevice(class_name, u"{4D36E97D-E325-11CE-BFC1-08002BE10318}", index), 0u);
  if (!ids.empty()) {
    ASSERT_EQ(list.SetHardwareIds(index, ids), 0u);
  }
  ASSERT_EQ(list.RegisterDevice(index), 0u);
}

// Indexes run from 0 without gaps, so the first one that Enum refuses equals the number of nodes.
size_t NodeCount() {
  setupapi::DeviceInfoList list;
  EXPECT_EQ(setupapi::DeviceInfoList::AllPresent(list), 0u);
  size_t count = 0;
  while (list.Enum(count) == 0) ++count;
  return count;
}

// Three nodes cover an id in capitals, an id in second place and no ids at all. The exact search
// must tell the first two apart, while the removal must take both and leave the third.
TEST(DevicesByIdTest, FindingIsExactAndRemovingIgnoresCase) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_FALSE(setup::FindDeviceByHardwareId(u"nodrak"));
  AddNode(u"System", {u"NODRAK"});
  AddNode(u"System", {u"other", u"nodrak"});
  AddNode(u"System", {});
  ASSERT_EQ(NodeCount(), 3u);
  EXPECT_TRUE(setup::FindDeviceByHardwareId(u"nodrak")) << "the second id of a node counts";
  // The stored ids are NODRAK and nodrak, and neither equals Nodrak exactly.
  EXPECT_FALSE(setup::FindDeviceByHardwareId(u"Nodrak"));
  // The two matching nodes were added one after the other, so this also shows that the walk does
  // not skip the entry after a removed one.
  const setup::Removal removal = setup::RemoveDevicesByHardwareId(u"nodrak");
  EXPECT_TRUE(removal.removed);
  EXPECT_TRUE(removal.found);
  // The node without ids must not count as a read error, which would have ended the walk.
  EXPECT_FALSE(removal.cut_short);
  EXPECT_EQ(NodeCount(), 1u) << "the node without ids stays";
  // With the matches gone, found is false as well, which tells "no such node" from "found but not
  // removed".
  const setup::Removal none = setup::RemoveDevicesByHardwareId(u"nodrak");
  EXPECT_FALSE(none.removed);
  EXPECT_FALSE(none.found);
}

// Takes one service through its whole life, so the order matters: the flags need the service to
// exist, and the start and stop are tried on a driver that never ran.
TEST(SetupServicesTest, DriverServicesAreMadeStoppedAndDeleted) {
  velmora::test::ScopedMachineRoot machine;
  setup::ServiceManager services;
  EXPECT_FALSE(services.Exists(u"QUsbHubFilter"));
  // The call opens the service's key but does not create it, so it fails before Create has run.
  EXPECT_FALSE(setup::SetServiceBootFlags(u"QUsbHubFilter", 20));
  ASSERT_TRUE(services.Create(u"QUsbHubFilter", u"Nembris usb hub filter", 1, 3,
                              u"C:\\Windows\\System32\\drivers\\kesmet.sys", 0));
  // A second service of the same name is refused.
  EXPECT_FALSE(services.Create(u"QUsbHubFilter", u"again", 1, 3, u"x.sys", 0));
  // Service names are found without regard to case.
  EXPECT_TRUE(services.Exists(u"qusbhubfilter"));
  EXPECT_TRUE(setup::SetServiceBootFlags(u"QUsbHubFilter", 20));
  registry::Key key;
  uint32_t number = 0;
  // The setter spells the path with "services" and this one with "Services"; registry key names
  // ignore case, so both reach the same key.
  ASSERT_EQ(registry::Key::Open(registry::Hive::kLocalMachine,
                                u"SYSTEM\\CurrentControlSet\\Services\\QUsbHubFilter", registry::KEY_READ, key),
            0);
  EXPECT_EQ(key.GetDword(u"BootFlags", number), 0);
  EXPECT_EQ(number, 20u);
  EXPECT_EQ(key.GetDword(u"ErrorControl", number), 0);
  EXPECT_EQ(number, 0u);
  EXPECT_FALSE(services.Start(u"QUsbHubFilter")) << "no kernel host runs to load it";
  EXPECT_TRUE(services.Stop(u"QUsbHubFilter")) << "a driver that does not run counts as stopped";
  // Delete calls Stop first and goes on whatever that returns.
  EXPECT_TRUE(services.Delete(u"QUsbHubFilter"));
  EXPECT_FALSE(services.Exists(u"QUsbHubFilter"));
  // 260 characters and the NUL make 261, one over the limit.
  EXPECT_FALSE(services.Create(u"Long", u"long", 1, 3, std::u16string(260, u'a'), 0)) << "260 with its NUL";
}

}  // namespace
