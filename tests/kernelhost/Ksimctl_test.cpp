// ksimctl against a kernel host with the simulated USB stack: a device
// plugged by its location from a device file starts, is listed where it
// was plugged, and goes when unplugged; a taken or missing port is refused;
// shutdown stops the host with a clean ledger. Installed drivers load with
// the host, or on demand through the service manager.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/Files.h"
#include "platform/kernel/host/testing/HostProcess.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/HostLink.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace {

struct Output {
  std::string text;
  int status;
};

Output Ksimctl(const std::string& arguments) {
  Output output{"", -1};
  FILE* pipe = popen((std::string(KSIMCTL) + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof(buffer), pipe)) output.text.append(buffer, got);
  int status = pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(KsimctlTest, PlugsListsAndUnplugsADeviceByItsLocation) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}, {"--usb", "4"}));
  const std::string device = machine.path() + "/dongle.json";
  std::ofstream(device) << R"({"model": {"kind": "loopback", "params": {}}, "serial": "FILE1"})";
  auto log_has = [](const std::string& text) {
    return velmora::test::WaitUntil(
        [&] { return Ksimctl("pnp-log").text.find(text) != std::string::npos; },
        std::chrono::seconds(30));
  };

  EXPECT_EQ(Ksimctl("plug USBPORT/1:3 " + device + " --serial S1").status, 0);
  EXPECT_TRUE(log_has("\\S1: START_DEVICE")) << Ksimctl("pnp-log").text;
  EXPECT_EQ(Ksimctl("list").text, "USBPORT/1:3 loopback S1\n");
  struct Case {
    const char* what;
    std::string arguments;
    int status;
  } refused[] = {
      {"a taken port", "plug USBPORT/1:3 " + device, 1},
      {"another controller", "plug USBPORT/2:1 " + device, 1},
      {"not a place", "plug USBPORT/x " + device, 1},
      {"not a device file", "plug USBPORT/1:2 " + machine.path(), 2},
      {"an empty port", "unplug USBPORT/1:1", 1},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ksimctl(c.arguments).status, c.status);
  }
  EXPECT_EQ(Ksimctl("unplug USBPORT/1:3").status, 0);
  EXPECT_TRUE(log_has("\\S1: REMOVE_DEVICE")) << Ksimctl("pnp-log").text;
  EXPECT_EQ(Ksimctl("list").text, "");
  EXPECT_EQ(Ksimctl("shutdown").status, 0);
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
  EXPECT_EQ(Ksimctl("ledger").status, 3) << "no host runs any more";
}

TEST(KsimctlTest, InstalledDriversLoadWithTheHost) {
  velmora::test::ScopedMachineRoot machine;
  ASSERT_EQ(Ksimctl(std::string("init --root-driver nodrak=") + NODRAK_IMAGE +
                    " --driver poolecho=" + POOL_ECHO_IMAGE)
                .status,
            0);
  // A service whose image would lie outside the machine's Windows folder
  // is not loaded.
  namespace service = platform::service;
  ASSERT_EQ(service::InstallService({u"outside", u"outside", u"..\\..\\outside.sys",
                                     service::SERVICE_KERNEL_DRIVER, 1}),
            0u);
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}));
  const std::string log = Ksimctl("pnp-log").text;
  EXPECT_NE(log.find("ROOT\\NODRAK\\0000: START_DEVICE"), std::string::npos) << log;
  EXPECT_NE(log.find("UsbQStub\\Devices\\0000: START_DEVICE"), std::string::npos) << log;
  platform::win32::InstallKernelLink(std::make_shared<platform::win32::HostLink>());
  platform::win32::HANDLE echo = platform::win32::CreateFileW(
      u"\\\\.\\PoolEcho", platform::win32::GENERIC_ALL, 0, nullptr, platform::win32::OPEN_EXISTING, 0,
      nullptr);
  EXPECT_NE(echo, platform::win32::INVALID_HANDLE_VALUE);
  if (echo != platform::win32::INVALID_HANDLE_VALUE) platform::win32::CloseHandle(echo);
  platform::win32::InstallKernelLink(nullptr);
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
}

// A driver service started on demand: the service manager has the host
// load it, it runs while loaded, and a stop unloads it.
TEST(KsimctlTest, ADemandStartedDriverLoadsAndUnloadsThroughTheServiceManager) {
  velmora::test::ScopedMachineRoot machine;
  namespace service = platform::service;
  std::filesystem::create_directories(machine.path() + "/Windows/System32/drivers");
  std::filesystem::copy_file(POOL_ECHO_IMAGE, machine.path() + "/Windows/System32/drivers/poolecho.sys");
  ASSERT_EQ(service::InstallService({u"poolecho", u"echo", u"C:\\Windows\\System32\\drivers\\poolecho.sys",
                                     service::SERVICE_KERNEL_DRIVER, service::SERVICE_DEMAND_START}),
            0u);
  EXPECT_NE(service::StartService(u"poolecho"), 0u) << "no host runs";
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}));
  platform::win32::InstallKernelLink(std::make_shared<platform::win32::HostLink>());
  auto opens = [] {
    platform::win32::HANDLE echo = platform::win32::CreateFileW(
        u"\\\\.\\PoolEcho", platform::win32::GENERIC_ALL, 0, nullptr, platform::win32::OPEN_EXISTING, 0, nullptr);
    if (echo == platform::win32::INVALID_HANDLE_VALUE) return false;
    platform::win32::CloseHandle(echo);
    return true;
  };
  service::ServiceState state = service::ServiceState::kRunning;
  EXPECT_FALSE(opens()) << "a demand-started driver waits for its start";
  EXPECT_EQ(service::StartService(u"poolecho"), 0u);
  EXPECT_TRUE(opens());
  EXPECT_NE(platform::files::DeleteFile(u"C:\\Windows\\System32\\drivers\\poolecho.sys"), 0u) << "in use";
  EXPECT_EQ(service::QueryServiceState(u"poolecho", state), 0u);
  EXPECT_EQ(state, service::ServiceState::kRunning);
  EXPECT_EQ(service::StartService(u"poolecho"), service::ERROR_SERVICE_ALREADY_RUNNING);
  service::ServiceStatus status;
  EXPECT_EQ(service::ControlService(u"poolecho", service::SERVICE_CONTROL_STOP, status), 0u);
  EXPECT_FALSE(opens()) << "unloaded";
  EXPECT_EQ(platform::files::DeleteFile(u"C:\\Windows\\System32\\drivers\\poolecho.sys"), 0u) << "no longer in use";
  EXPECT_EQ(service::QueryServiceState(u"poolecho", state), 0u);
  EXPECT_EQ(state, service::ServiceState::kStopped);
  EXPECT_EQ(service::ControlService(u"poolecho", service::SERVICE_CONTROL_STOP, status),
            service::ERROR_SERVICE_NOT_ACTIVE);
  platform::win32::InstallKernelLink(nullptr);
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
}

}  // namespace
