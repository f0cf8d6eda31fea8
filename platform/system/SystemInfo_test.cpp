/*
 * Checks the operating system version and computer name lookups against a machine registry that
 * the test fills. Each test first calls the lookup before it has written a value of its own, then
 * writes the values through a Key and calls again. The second answer has to follow the new values,
 * so a result kept from the first call would fail.
 */
#include "platform/system/SystemInfo.h"

#include <gtest/gtest.h>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::system {
namespace {

using namespace registry;

class SystemInfoTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this is constructed before the test body and
  // destroyed after it.
  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(SystemInfoTest, VersionComesFromTheMachineRegistryWithDefaults) {
  OsVersionInfo info;
  ASSERT_TRUE(GetVersionEx(info));
  EXPECT_EQ(info.major_version, 10u);
  EXPECT_EQ(info.minor_version, 0u);
  EXPECT_EQ(info.build_number, 19045u);
  EXPECT_EQ(info.service_pack, u"");

  Key key = test_support::CreateMachineKey(kCurrentVersionPath);
  ASSERT_EQ(key.SetDword(u"CurrentMajorVersionNumber", 6), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(u"CurrentMinorVersionNumber", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"CurrentBuildNumber", u"7601"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"CSDVersion", u"Service Pack 1"), ERROR_SUCCESS);
  ASSERT_TRUE(GetVersionEx(info));
  EXPECT_EQ(info.major_version, 6u);
  EXPECT_EQ(info.minor_version, 1u);
  EXPECT_EQ(info.build_number, 7601u);
  EXPECT_EQ(info.service_pack, u"Service Pack 1");

  // The text starts with digits but is refused as a whole: the build becomes the default 19045,
  // not 76.
  ASSERT_EQ(key.SetString(u"CurrentBuildNumber", u"76x"), ERROR_SUCCESS);
  ASSERT_TRUE(GetVersionEx(info));
  EXPECT_EQ(info.build_number, 19045u) << "an unreadable build number falls back";
}

TEST_F(SystemInfoTest, ComputerNameComesFromTheMachineAndMustFit) {
  std::u16string name;
  ASSERT_TRUE(GetComputerName(16, name));
  EXPECT_FALSE(name.empty());
  // The size passed in counts the terminating NUL, so 16 leaves room for 15 characters.
  EXPECT_LE(name.size(), 15u);

  Key key = test_support::CreateMachineKey(kComputerNamePath);
  ASSERT_EQ(key.SetString(u"ComputerName", u"MACHINE-B"), ERROR_SUCCESS);
  ASSERT_TRUE(GetComputerName(16, name));
  EXPECT_EQ(name, u"MACHINE-B");
  // "MACHINE-B" has nine characters, so 10 is the smallest size that works.
  EXPECT_FALSE(GetComputerName(9, name)) << "no room for the NUL";
  EXPECT_TRUE(GetComputerName(10, name));
}

}  // namespace
}  // namespace platform::system
