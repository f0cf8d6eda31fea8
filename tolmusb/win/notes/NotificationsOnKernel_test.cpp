#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/kernel/testing/ServiceKernelFixture.h"
#include "platform/kernel/usb/testing/LoopbackDongle.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/notes/Notifications.h"

namespace tarvo::USB {
namespace {

namespace usbsim = ksim::usbsim;
using namespace std::chrono_literals;

// The watcher on the simulated USB stack of a kernel in the test process,
// the test being the service.
class NotificationsOnKernelTest : public ksim::testing::ServiceKernelFixture {
 protected:
  void LoadDrivers() override {
    dongle_ = usbsim::testing::PlugLoopbackDongle(
        &kernel(), [this](const std::string& name, ksim::DriverInitialize entry) { return LoadDriver(name, entry); });
    ASSERT_TRUE(dongle_.pdo);
  }

  void TearDown() override {
    if (watcher_) watcher_->Stop();
    ServiceKernelFixture::TearDown();
  }

  size_t HeardCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return heard_.size();
  }

  usbsim::testing::LoopbackDongle dongle_;
  std::shared_ptr<Notifications> watcher_;
  std::mutex lock_;
  DeviceMap heard_;  // the last list the listener got
};

// A device that arrives while the first refresh reads the machine is
// listed soon after, not at the first periodic refresh a minute later.
TEST_F(NotificationsOnKernelTest, ADeviceArrivingDuringTheFirstRefreshIsListed) {
  std::atomic<bool> first = true;
  watcher_ = Notifications::Create({20, 20, 60000}, [&] {
    DeviceMap devices = Notifications::EnumerateMachine();
    if (first.exchange(false)) {
      EXPECT_TRUE(usbsim::Plug(dongle_.controller, 2, std::make_shared<usbsim::LoopbackModel>(u"LATE0002")));
      kernel().pnp().Flush();
    }
    return devices;
  });
  watcher_->Launch([this](DeviceMap devices) {
    std::lock_guard<std::mutex> hold(lock_);
    heard_ = std::move(devices);
  });
  EXPECT_TRUE(velmora::test::WaitUntil([this] { return HeardCount() == 2; }, 10s));
}

}  // namespace
}  // namespace tarvo::USB
