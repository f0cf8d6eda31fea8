/*
 * Checks the system texts by changing the registry values the platform layer reads and asking
 * again. Since the texts are read at each call, one test can go through several values in a row.
 * Damaging the hive comes last in a test, because it makes later queries fail and so brings out
 * the fallbacks.
 */
#include "common/Core/System/SystemInfo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTesting.h"
#include "platform/service/ServiceManager.h"
#include "platform/system/SystemInfo.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Core::Tools {
namespace {

using namespace platform::registry;

class SystemInfoTest : public ::testing::Test {
 protected:
  void DamageHive() {
    // Everything written before is lost, and what is left makes the queries fail rather than
    // answer with defaults: GetOSVersion then gives "unknown", not "10.0.19045".
    std::ofstream(machine_.path() + "/registry/machine.hive", std::ios::trunc) << "velmora-hive 1\n";
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(SystemInfoTest, ProgramWithoutVersionReportsZero) {
  EXPECT_EQ(GetAppVersion(), "0");
  EXPECT_EQ(GetUserAgent(), "Tarvo/0 (Windows; 10.0.19045)");
  EXPECT_EQ(GetOSName(), "Windows");
  EXPECT_TRUE(IsOS64Bit());
  EXPECT_EQ(GetConsoleUser(), "system");
  EXPECT_EQ(IsIPv6Available(), platform::system::HasIPv6Transport());
}

TEST_F(SystemInfoTest, OsVersionTextFollowsTheRecordedWindows) {
  EXPECT_EQ(GetOSVersion(), "10.0.19045") << "no service pack: no blank, no parentheses";
  Key key = test_support::CreateMachineKey(platform::system::kCurrentVersionPath);
  ASSERT_EQ(key.SetDword(u"CurrentMajorVersionNumber", 6), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(u"CurrentMinorVersionNumber", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"CurrentBuildNumber", u"7601"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"CSDVersion", u"Service Pack 1"), ERROR_SUCCESS);
  EXPECT_EQ(GetOSVersion(), "6.1.7601 (Service Pack 1)");
  EXPECT_EQ(GetUserAgent(), "Tarvo/0 (Windows; 6.1.7601 (Service Pack 1))");

  // The service-pack text is cut at 128 bytes.
  ASSERT_EQ(key.SetString(u"CSDVersion", std::u16string(200, u'x')), ERROR_SUCCESS);
  EXPECT_EQ(GetOSVersion(), "6.1.7601 (" + std::string(128, 'x') + ")");

  DamageHive();
  EXPECT_EQ(GetOSVersion(), "unknown");
}

TEST_F(SystemInfoTest, HostNameIsTheMachinesComputerName) {
  EXPECT_FALSE(GetHostName().empty());
  Key key = test_support::CreateMachineKey(platform::system::kComputerNamePath);
  // U+00C9 is one UTF-16 unit but two UTF-8 bytes, C3 89, so this checks the conversion as well as
  // the lookup.
  ASSERT_EQ(key.SetString(u"ComputerName", u"MACHINE-\u00c9"), ERROR_SUCCESS);
  EXPECT_EQ(GetHostName(), "MACHINE-\xC3\x89");
  ASSERT_EQ(key.SetString(u"ComputerName", u"A-NAME-OF-16-CHR"), ERROR_SUCCESS);
  EXPECT_EQ(GetHostName(), "localhost") << "does not fit the 16-character buffer with its NUL";
  DamageHive();
  EXPECT_EQ(GetHostName(), "localhost");
}

TEST_F(SystemInfoTest, OnlyAProcessTheServiceManagerListsIsAService) {
  EXPECT_FALSE(IsRunningAsService()) << "no services at all";
  // Installed but not running: the manager knows the service, yet this process is not registered
  // as its process.
  ASSERT_EQ(platform::service::InstallService({u"velmora", u"Velmora", u"velmora"}), ERROR_SUCCESS);
  EXPECT_FALSE(IsRunningAsService()) << "a console run of the service";

  std::unique_ptr<platform::service::ServiceProcess> process;
  // Registering makes the test process the service's own, so its process id is found in the list
  // until the object is reset.
  ASSERT_EQ(platform::service::ServiceProcess::Register(u"velmora", process), ERROR_SUCCESS);
  EXPECT_TRUE(IsRunningAsService());
  process.reset();
  EXPECT_FALSE(IsRunningAsService());

  // Registered again so that the answer would be true if the manager could be asked; the false
  // below then comes from the failed enumeration.
  ASSERT_EQ(platform::service::ServiceProcess::Register(u"velmora", process), ERROR_SUCCESS);
  DamageHive();
  EXPECT_FALSE(IsRunningAsService()) << "the manager cannot be asked";
}

}  // namespace
}  // namespace tarvo::Core::Tools
