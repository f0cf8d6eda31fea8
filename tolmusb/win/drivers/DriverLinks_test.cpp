#include "tolmusb/win/drivers/DriverLinks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/machine/MachineRoot.h"
#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"
#include "platform/service/ServiceManager.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo {
namespace {

// Publishes a control device as the kernel host does: a socket under the
// machine's "dev" folder.
class PublishedDevice {
 public:
  explicit PublishedDevice(const std::string& name) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    std::filesystem::create_directories(platform::DevicePath(""));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::DevicePath(name);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PublishedDevice() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(DriverLinksTest, LaunchAlwaysSucceeds) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_EQ(USB::Driver::Launch(), 0);
  EXPECT_EQ(COM::Driver::Launch(), 0);
}

TEST(DriverLinksTest, UsbNeedsBothControlDevicesAndARunningStub) {
  struct Case {
    bool hub, filter, stub, expected;
  } cases[] = {
      {false, false, false, false},  // nothing installed yet
      {true, true, false, false},    // the stub is installed but stopped
      {true, false, true, false},
      {false, true, true, false},
      {true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hub " << c.hub << " filter " << c.filter << " stub " << c.stub);
    velmora::test::ScopedMachineRoot machine;
    ASSERT_EQ(platform::service::InstallService(
                  {u"qustub", u"stub", u"qusbstub.so", platform::service::SERVICE_KERNEL_DRIVER}),
              0u);
    std::unique_ptr<PublishedDevice> hub, filter;
    std::unique_ptr<platform::service::ServiceProcess> stub;
    if (c.hub) hub = std::make_unique<PublishedDevice>("NodrakControl");
    if (c.filter) filter = std::make_unique<PublishedDevice>("KesmetControl");
    if (c.stub) {
      ASSERT_EQ(platform::service::ServiceProcess::Register(u"qustub", stub), 0u);
    }
    EXPECT_EQ(USB::Driver::Check(), c.expected);
  }
}

TEST(DriverLinksTest, ComNeedsTheSerialControlDevice) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_FALSE(COM::Driver::Check());
  PublishedDevice serial("TOLMSPD9");
  ASSERT_TRUE(serial.bound());
  EXPECT_TRUE(COM::Driver::Check());
}

}  // namespace
}  // namespace tarvo
