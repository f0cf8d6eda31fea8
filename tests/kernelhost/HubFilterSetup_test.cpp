// The setup tool installs kesmet into a machine whose kernel host runs with
// a USB stack: the host loads the real image as the USB class's hub filter,
// the tool's attach request puts it on the hubs that run already (it then
// knows the device on a root port), a hub plugged later gets it as its class
// filter (the service "QUsbHubFilter" of the kesmet image), an install of
// the same version leaves the installed image in place, and the filter is
// on the hubs again when the machine restarts, with the dongle still in its
// port.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "drivers/kesmet/KesmetControl.h"
#include "platform/devnodes/ConfigManager.h"
#include "platform/kernel/host/testing/HostProcess.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/HostLink.h"
#include "setup/driver-setup/testing/ToolFolder.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace {

namespace win = platform::win32;
constexpr auto kWait = std::chrono::seconds(30);

std::string Machine(const std::string& command) {
  std::string text;
  static_cast<win::HostLink&>(win::CurrentKernelLink()).Machine(command, &text);
  return text;
}

// The driver key of the root hub, from the present tree.
std::u16string RootHubKey() {
  for (const platform::devnodes::PresentNode& node : platform::devnodes::PresentNodes()) {
    if (node.instance_path.rfind(u"USB\\ROOT_HUB", 0) == 0) return node.driver_key;
  }
  return {};
}

// The registry path kesmet gives for the device on the hub's port; empty
// when it does not know the hub and port.
std::u16string InstanceKeyOf(const std::u16string& hub, uint32_t port) {
  win::HANDLE control = win::CreateFileW(u"\\\\.\\KesmetControl", win::GENERIC_READ, 0, nullptr,
                                         win::OPEN_EXISTING, 0, nullptr);
  if (control == win::INVALID_HANDLE_VALUE) return {};
  kesmet::USB_DEV_SHARE share{};
  hub.copy(share.Name, std::size(share.Name) - 1);
  share.DeviceAddress = port;
  win::DWORD returned = 0;
  const bool known = win::DeviceIoControl(control, kesmet::IOCTL_USBHUB_DEVICE_INSTANCE_ID, &share, sizeof(share),
                                          &share, sizeof(share), &returned, nullptr);
  win::CloseHandle(control);
  return known ? std::u16string(share.Name) : std::u16string();
}

// A machine with the product's tool folder, the hub filter's image in it,
// and its kernel host running with a dongle on root port 1.
class HubFilterSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product_.SetFilterImage(KESMET_IMAGE);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_EQ(Machine("plug USBPORT/1:1 loopback SETUP001"), "");
  }

  // The kernel host with two root ports, started (again), linked to the
  // test.
  void StartHost() {
    ASSERT_TRUE(host_.Start(KSIM_HOST, {}, {}, {"--usb", "2"}));
    win::InstallKernelLink(std::make_shared<win::HostLink>());
  }

  // Whether the host stopped cleanly; its ledger says why not.
  ::testing::AssertionResult StopHost() {
    win::InstallKernelLink(nullptr);
    if (host_.Stop() == 0) return ::testing::AssertionSuccess();
    std::ostringstream ledger;
    ledger << std::ifstream(machine_.path() + "/kernel/ledger/last.txt").rdbuf();
    return ::testing::AssertionFailure() << ledger.str();
  }

  velmora::test::ScopedMachineRoot machine_;
  rigwell::testing::ToolFolder product_{RIGWELL, "2.6.2.0", NODRAK_IMAGE};
  velmora::test::HostProcess host_;
};

TEST_F(HubFilterSetupTest, TheHostLoadsTheInstalledFilterAndItAttachesToTheHubs) {
  auto run = product_.Run("rigwell_e2e", {});
  ASSERT_EQ(run.exit_code, 1) << run.output;

  // Attached to the root hub that ran before it: it knows the device there.
  const std::u16string hub = RootHubKey();
  ASSERT_FALSE(hub.empty());
  EXPECT_NE(InstanceKeyOf(hub, 1).find(u"SETUP001"), std::u16string::npos);
  EXPECT_EQ(InstanceKeyOf(hub, 2), u"") << "nothing on port 2";

  // A hub plugged now gets it as its class's upper filter.
  ASSERT_EQ(Machine("plug USBPORT/1:2 hub:4"), "");
  EXPECT_TRUE(velmora::test::WaitUntil(
      [] { return Machine("pnp-log").find("AddDevice class upper filter QUsbHubFilter") != std::string::npos; }, kWait))
      << Machine("pnp-log");

  // The same version again (read from the image's version record; an image
  // without one is replaced): the image the host holds stays where it is.
  run = product_.Run("rigwell_e2e", {});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string drivers = machine_.path() + "/Windows/System32/drivers/";
  EXPECT_TRUE(std::filesystem::exists(drivers + "kesmet.sys"));
  EXPECT_FALSE(std::filesystem::exists(drivers + "kesmet.sys.delete"));

  EXPECT_TRUE(StopHost());
}

// The filter was put on the running hubs by the setup tool's request; once
// the machine restarts, it must be on them from the start, or no device of
// the machine can be shared until the drivers are installed again. The
// dongle was never unplugged: the host plugs it in again by itself.
TEST_F(HubFilterSetupTest, AfterARestartOfTheMachineTheFilterIsOnTheHubsAgain) {
  const auto run = product_.Run("rigwell_e2e", {});
  ASSERT_EQ(run.exit_code, 1) << run.output;
  ASSERT_TRUE(StopHost());

  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_TRUE(velmora::test::WaitUntil(
      [] { return InstanceKeyOf(RootHubKey(), 1).find(u"SETUP001") != std::u16string::npos; }, kWait))
      << Machine("pnp-log");

  EXPECT_TRUE(StopHost());
}

}  // namespace
