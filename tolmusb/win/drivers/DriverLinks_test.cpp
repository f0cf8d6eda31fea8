#include "tolmusb/win/drivers/DriverLinks.h"

#include <gtest/gtest.h>

#include "platform/serial/Ports.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"

// The USB side opens the drivers' control devices through the kernel: its
// tests run against a kernel host (tests/kernelhost).
namespace tarvo {
namespace {

using velmora::test::LogCapture;

TEST(DriverLinksTest, LaunchAlwaysSucceeds) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_EQ(USB::Driver::Launch(), 0);
  EXPECT_EQ(COM::Driver::Launch(), 0);
}

TEST(DriverLinksTest, ComNeedsTheVirtualSerialDriver) {
  LogCapture::Get().Clear();
  EXPECT_TRUE(COM::Driver::Check());
  EXPECT_FALSE(LogCapture::Get().Contains("COM::Driver::Check", "tolmserial.sys is not loaded"));
  platform::serial::virtual_driver::SetLoaded(false);
  EXPECT_FALSE(COM::Driver::Check());
  platform::serial::virtual_driver::SetLoaded(true);
  EXPECT_TRUE(LogCapture::Get().Contains("COM::Driver::Check", "tolmserial.sys is not loaded"));
  EXPECT_TRUE(COM::Driver::Check());
}

}  // namespace
}  // namespace tarvo
