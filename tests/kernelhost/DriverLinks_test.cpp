// The service's check of its USB drivers against a kernel host, as the
// service makes it at each start: the virtual hub's and the hub filter's
// control devices must open through the kernel, and the stub must run.

#include "tolmusb/win/drivers/DriverLinks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/kernel/host/testing/HostProcess.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/HostLink.h"
#include "platform/win32/KernelLink.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace win = platform::win32;
using velmora::test::LogCapture;

// The host runs the stub's service once it is installed, as at a start of
// the machine.
TEST(DriverLinksTest, UsbNeedsBothControlDevicesAndARunningStub) {
  struct Case {
    const char* what;
    bool host, hub, filter, stub, expected;
    const char* missing;  // the line that says what is missing, if any
  } cases[] = {
      {"no kernel host", false, false, false, true, false, "nodrak.sys is not loaded"},
      {"the hub filter not loaded", true, true, false, true, false, "kesmet.sys is not loaded"},
      {"the virtual hub not loaded", true, false, true, true, false, "nodrak.sys is not loaded"},
      {"the stub not installed", true, true, true, false, false, "qusbstub.sys is not loaded"},
      {"all there", true, true, true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::test::ScopedMachineRoot machine;
    if (c.stub) {
      ASSERT_EQ(platform::service::InstallService(
                    {u"qustub", u"stub", u"qusbstub.so", platform::service::SERVICE_KERNEL_DRIVER}),
                0u);
    }
    velmora::test::HostProcess host;
    if (c.host) {
      velmora::test::HostProcess::Drivers drivers, root_drivers;
      if (c.filter) drivers.push_back({"kesmet", KESMET_IMAGE});
      if (c.hub) root_drivers.push_back({"nodrak", NODRAK_IMAGE});
      ASSERT_TRUE(host.Start(KSIM_HOST, drivers, root_drivers));
    }
    win::InstallKernelLink(std::make_shared<win::HostLink>());
    LogCapture::Get().Clear();
    EXPECT_EQ(tarvo::USB::Driver::Check(), c.expected);
    if (c.missing) {
      EXPECT_TRUE(LogCapture::Get().Contains("USB::Driver::Check", c.missing));
    } else {
      EXPECT_FALSE(LogCapture::Get().Contains("USB::Driver::Check", "is not loaded"));
    }
    win::InstallKernelLink(nullptr);
    if (c.host) {
      EXPECT_EQ(host.Stop(), 0);
    }
  }
}

}  // namespace
