#include "tolmusb/win/notes/Notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/devices/WinDevice.h"

namespace tarvo::USB {

struct NotificationsTestPeer {
  static void Notify(Notifications& watcher) { watcher.Notify(); }
};

namespace {

using namespace std::chrono_literals;
using velmora::test::WaitUntil;

constexpr auto kWait = 10s;

std::shared_ptr<WinDevice> Usb(const std::string& location, uint16_t product_id, const std::string& serial = "") {
  auto device = std::make_shared<WinDevice>(u"hub", 1);
  device->SetProperties(0x0529, product_id, 0x0100, serial, 0xFF, 0, 0, "", "Device", location);
  return device;
}

// A machine whose devices the test sets; it counts the enumerations.
class FakeMachine {
 public:
  void Set(std::vector<std::shared_ptr<BaseDevice>> devices) {
    std::lock_guard<std::mutex> hold(lock_);
    devices_ = std::move(devices);
  }
  DeviceMap Enumerate() {
    std::unique_lock<std::mutex> hold(lock_);
    ++enumerations_;
    times_.push_back(std::chrono::steady_clock::now());
    DeviceMap map;
    for (const auto& device : devices_) map[device->GetLocation()] = device;
    if (hold_next_) {
      hold_next_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return !held_; });
    }
    return map;
  }
  // The next enumeration reads the machine, then waits for Release.
  void HoldNextEnumeration() {
    std::lock_guard<std::mutex> hold(lock_);
    hold_next_ = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kWait, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    changed_.notify_all();
  }
  int enumerations() {
    std::lock_guard<std::mutex> hold(lock_);
    return enumerations_;
  }
  // The time between enumeration `index` (from 0) and the one before it.
  std::chrono::steady_clock::duration GapBefore(int index) {
    std::lock_guard<std::mutex> hold(lock_);
    return times_.at(index) - times_.at(index - 1);
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<BaseDevice>> devices_;
  int enumerations_ = 0;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool hold_next_ = false;
  bool held_ = false;
  std::condition_variable changed_;
};

// The lists the listener heard, in order.
class Heard {
 public:
  void Add(DeviceMap map) {
    std::lock_guard<std::mutex> hold(lock_);
    lists_.push_back(std::move(map));
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return lists_.size();
  }
  DeviceMap last() {
    std::lock_guard<std::mutex> hold(lock_);
    return lists_.empty() ? DeviceMap{} : lists_.back();
  }
  bool WaitForIds(const std::vector<std::string>& ids) {
    return WaitUntil(
        [&] {
          DeviceMap map = last();
          std::vector<std::string> heard;
          for (const auto& [id, device] : map) heard.push_back(id);
          return heard == ids;
        },
        kWait);
  }

 private:
  std::mutex lock_;
  std::vector<DeviceMap> lists_;
};

class Claimer : public BaseDevice::Owner {
 public:
  void OnDeviceAttached(bool& keep) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++attached_;
    keep = keep_;
  }
  void OnDeviceDetached(std::function<void()> completion) override {
    std::lock_guard<std::mutex> hold(lock_);
    completion_ = std::move(completion);
  }
  int attached() {
    std::lock_guard<std::mutex> hold(lock_);
    return attached_;
  }
  std::function<void()> TakeCompletion() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(completion_);
  }

 private:
  std::mutex lock_;
  int attached_ = 0;
  bool keep_ = false;
  std::function<void()> completion_;
};

class NotificationsTest : public ::testing::Test {
 protected:
  // A notification under way holds the watcher and calls into the heard
  // lists and the machine: the watcher stops before they go.
  void TearDown() override {
    if (watcher_) watcher_->Stop();
  }

  // The notification delay is long enough for a burst to fit in it, unless
  // a test asks for refreshes that come faster.
  std::shared_ptr<Notifications> Start(uint64_t period_step_ms = 60000, uint64_t notify_delay_ms = 400) {
    watcher_ = Notifications::Create({20, notify_delay_ms, period_step_ms}, [this] { return machine_.Enumerate(); });
    watcher_->Launch([this](DeviceMap map) { heard_.Add(std::move(map)); });
    return watcher_;
  }

  velmora::test::ScopedMachineRoot root_;
  FakeMachine machine_;
  Heard heard_;
  std::shared_ptr<Notifications> watcher_;
};

const char kA[] = "USB/VID_0529&PID_0001&REV_0100";
const char kB[] = "USB/VID_0529&PID_0002&REV_0100";

TEST_F(NotificationsTest, BurstOfChangesSettlesIntoOneNotification) {
  machine_.Set({Usb("USBPORT/1:1", 1)});
  Start();
  ASSERT_TRUE(heard_.WaitForIds({kA}));
  const size_t before = heard_.count();
  machine_.Set({Usb("USBPORT/1:1", 1), Usb("USBPORT/1:2", 2)});
  watcher_->OnDeviceChange();
  machine_.Set({Usb("USBPORT/1:2", 2)});
  watcher_->OnDeviceChange();
  machine_.Set({Usb("USBPORT/1:1", 1), Usb("USBPORT/1:2", 2)});
  watcher_->OnDeviceChange();
  ASSERT_TRUE(heard_.WaitForIds({kA, kB}));
  // Each change pushed the pending notification back: one list for three.
  EXPECT_EQ(heard_.count(), before + 1);
  EXPECT_GE(machine_.enumerations(), 4);
}

// A change reported while a refresh runs may come after that refresh read
// the machine: it is read right after it, not a period later.
TEST_F(NotificationsTest, AChangeReportedDuringARefreshIsReadRightAfterIt) {
  machine_.Set({Usb("USBPORT/1:1", 1)});
  Start();
  ASSERT_TRUE(heard_.WaitForIds({kA}));
  machine_.HoldNextEnumeration();
  std::thread reading([&] { watcher_->OnDeviceChange(); });
  ASSERT_TRUE(machine_.WaitUntilHeld());
  machine_.Set({Usb("USBPORT/1:1", 1), Usb("USBPORT/1:2", 2)});
  watcher_->OnDeviceChange();  // returns at once: a refresh runs
  machine_.Release();
  reading.join();
  EXPECT_TRUE(heard_.WaitForIds({kA, kB}));
}

TEST_F(NotificationsTest, RefreshesBackOffAfterAChange) {
  machine_.Set({});
  Start(30, 10);
  const int at_start = machine_.enumerations();
  watcher_->OnDeviceChange();
  // Then 30, 60, 90 ms... apart: the timer keeps refreshing by itself.
  EXPECT_TRUE(WaitUntil([&] { return machine_.enumerations() >= at_start + 4; }, kWait));
  // Notifications follow refreshes even when the list did not change.
  EXPECT_TRUE(WaitUntil([&] { return heard_.count() >= 2; }, kWait));
}

// A change starts the back-off again from one period step: the first
// timer refresh after it comes one step later, not the six steps the
// refreshes before it were apart.
TEST_F(NotificationsTest, AChangeResetsTheBackOff) {
  machine_.Set({});
  Start(150, 10);
  // The launch's refresh, then two timer refreshes six steps apart.
  ASSERT_TRUE(WaitUntil([&] { return machine_.enumerations() >= 3; }, kWait));
  const auto longest_period = machine_.GapBefore(2);
  watcher_->OnDeviceChange();
  const int after_change = machine_.enumerations();
  ASSERT_TRUE(WaitUntil([&] { return machine_.enumerations() >= after_change + 1; }, kWait));
  EXPECT_LT(machine_.GapBefore(after_change) * 2, longest_period);
}

TEST_F(NotificationsTest, ClaimedDeviceStaysUntilItsOwnerLetsGo) {
  auto claimed = Usb("USBPORT/1:1", 1);
  machine_.Set({claimed});
  Start();
  ASSERT_TRUE(heard_.WaitForIds({kA}));
  auto owner = std::make_shared<Claimer>();
  claimed->SetOwner(owner);

  // Found again (a fresh record): the owner hears it and keeps its record.
  machine_.Set({Usb("USBPORT/1:1", 1)});
  watcher_->OnDeviceChange();
  EXPECT_EQ(owner->attached(), 1);
  ASSERT_TRUE(heard_.WaitForIds({kA}));
  EXPECT_EQ(heard_.last().at(kA), claimed);

  // Gone: listed until the owner calls the completion.
  machine_.Set({});
  watcher_->OnDeviceChange();
  std::function<void()> completion = owner->TakeCompletion();
  ASSERT_TRUE(completion);
  ASSERT_TRUE(heard_.WaitForIds({kA}));
  const int enumerations = machine_.enumerations();
  claimed->ClearOwner();
  completion();
  EXPECT_GT(machine_.enumerations(), enumerations);  // the completion refreshes at once
  EXPECT_TRUE(heard_.WaitForIds({}));
}

TEST_F(NotificationsTest, SameIdsAtTwoLocationsAreOneEntryForTheListener) {
  // No serial, mode 0: the same id; the location sorting last wins.
  auto first = Usb("USBPORT/1:1", 1);
  auto second = Usb("USBPORT/1:2", 1);
  machine_.Set({first, second});
  Start();
  ASSERT_TRUE(heard_.WaitForIds({kA}));
  EXPECT_EQ(heard_.last().at(kA), second);
}

TEST_F(NotificationsTest, WithoutListenerNothingIsHeard) {
  machine_.Set({Usb("USBPORT/1:1", 1)});
  watcher_ = Notifications::Create({20, 20, 60000}, [this] { return machine_.Enumerate(); });
  watcher_->Launch(nullptr);
  watcher_->OnDeviceChange();
  EXPECT_EQ(machine_.enumerations(), 2);
}

#ifndef NDEBUG
// The listener is called on "usb:notes" only: a notification sent from
// another thread is a fault the debug build stops at once.
TEST(NotificationsDeathTest, ANotificationOffItsLoopAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto watcher = Notifications::Create({20, 20, 60000}, [] { return DeviceMap(); });
        NotificationsTestPeer::Notify(*watcher);
      },
      "Notifications::Notify.*runs outside its work loop 'usb:notes'");
}
#endif

}  // namespace
}  // namespace tarvo::USB
