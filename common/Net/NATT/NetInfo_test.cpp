#include "common/Net/NATT/NetInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/Core/Tools.h"

namespace tarvo::Net::Info {
namespace {

using Clock = std::chrono::steady_clock;

// An inventory whose enumeration the test scripts: each update lists one
// interface whose index counts the updates. A hook runs inside an update.
class ScriptedInventory : public Common {
 public:
  ~ScriptedInventory() override { Shutdown(); }
  bool Update(Interfaces& interfaces) override {
    Interface record;
    record.index = ++updates_;
    record.mac = "02-00-00-00-00-0" + std::to_string(updates_ % 10);
    record.addresses.insert(IPv4::from_string("10.9.0.2"));
    interfaces.insert(record);
    {
      std::lock_guard guard(lock_);
      started_.push_back(Clock::now());
    }
    if (during_update_) during_update_(updates_);
    return true;
  }
  void Stop() override { Shutdown(); }

  int updates() const { return updates_; }
  std::vector<Clock::time_point> started() {
    std::lock_guard guard(lock_);
    return started_;
  }
  std::function<void(int)> during_update_;

 private:
  std::atomic<int> updates_{0};
  std::mutex lock_;
  std::vector<Clock::time_point> started_;
};

// The lists one client received, as the update numbers they came from.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> updates;
  Info::Callback Callback() {
    return [this](const Interfaces& interfaces) {
      std::lock_guard guard(lock);
      updates.push_back(interfaces.begin()->index);
      changed.notify_all();
    };
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return updates.size() >= count; });
  }
  std::vector<int> Snapshot() {
    std::lock_guard guard(lock);
    return updates;
  }
};

TEST(NetInfo, RecordsAreOrderedAndMatchedByHardwareAddressAndAddressesOnly) {
  auto record = [](const char* mac, std::vector<const char*> addresses, int index, const char* name) {
    Interface result;
    result.mac = mac;
    for (const char* address : addresses) result.addresses.insert(boost::asio::ip::make_address(address));
    result.index = index;
    result.name = name;
    return result;
  };
  Interfaces set;
  set.insert(record("02-00-00-00-00-02", {"10.0.0.2"}, 0, "b"));
  // Same hardware address and addresses: the same interface, not added.
  set.insert(record("02-00-00-00-00-02", {"10.0.0.2"}, 5, "other name"));
  set.insert(record("02-00-00-00-00-01", {"10.0.0.9"}, 1, "a"));
  set.insert(record("02-00-00-00-00-02", {"10.0.0.1", "fd00::1"}, 2, "c"));
  ASSERT_EQ(set.size(), 3u);
  std::vector<std::string> names;
  for (const Interface& entry : set) names.push_back(entry.name);
  // By hardware address, then by address set (10.0.0.1 before 10.0.0.2).
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "b"}));
  // IPv4 addresses come before IPv6 ones within a record.
  EXPECT_TRUE(std::next(set.begin())->addresses.begin()->is_v4());
}

TEST(NetInfo, TheFirstUpdateRunsAtOnceAndEveryClientGetsTheListOnce) {
  ScriptedInventory inventory;
  Received early;
  Received late;
  inventory.AddClient(early.Callback());
  const auto start = Clock::now();
  inventory.Startup();
  ASSERT_TRUE(early.WaitFor(1, std::chrono::seconds(5)));
  EXPECT_LT(inventory.started().at(0) - start, std::chrono::milliseconds(900));
  inventory.AddClient(late.Callback());
  ASSERT_TRUE(late.WaitFor(1, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(early.Snapshot(), std::vector<int>{1});
  EXPECT_EQ(late.Snapshot(), std::vector<int>{1});
  inventory.RemoveClient(12345);  // never issued: nothing changes
  inventory.RemoveClient(1);
  inventory.ScheduleUpdate(0);
  ASSERT_TRUE(late.WaitFor(2, std::chrono::seconds(5)));
  EXPECT_EQ(early.Snapshot(), std::vector<int>{1});
}

TEST(NetInfo, ABurstOfChangesGivesOneUpdateAfterTheLastOfThem) {
  ScriptedInventory inventory;
  Received client;
  inventory.AddClient(client.Callback());
  inventory.Startup();
  ASSERT_TRUE(client.WaitFor(1, std::chrono::seconds(5)));
  Clock::time_point last_change;
  for (int change = 0; change < 3; ++change) {
    if (change) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    last_change = Clock::now();
    inventory.ScheduleUpdate(2);
  }
  ASSERT_TRUE(client.WaitFor(2, std::chrono::seconds(6)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inventory.updates(), 2);
  const auto delay = inventory.started().at(1) - last_change;
  // The hold counts whole seconds of the wall clock: two seconds, give or
  // take the part of a second the last change came in.
  EXPECT_GE(delay, std::chrono::milliseconds(1000));
  EXPECT_LE(delay, std::chrono::milliseconds(3200));
}

// Regression: a change reported while the list was being made was lost, and
// two updates within one second reached nobody the second time.
TEST(NetInfo, AChangeReportedWhileTheListIsMadeIsNotLost) {
  ScriptedInventory inventory;
  Received client;
  inventory.AddClient(client.Callback());
  inventory.during_update_ = [&](int update) {
    if (update == 1) inventory.ScheduleUpdate(0);
  };
  inventory.Startup();
  ASSERT_TRUE(client.WaitFor(2, std::chrono::seconds(5)));
  EXPECT_EQ(client.Snapshot(), (std::vector<int>{1, 2}));
}

#ifndef NDEBUG
// The clients hear on the inventory's loop only: a notification sent from
// another thread is a fault the debug build stops at once.
class NotifiesFromAnywhere : public ScriptedInventory {
 public:
  using Common::NotifyClients;
};

TEST(NetInfoDeathTest, ANotificationOffTheLoopAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NotifiesFromAnywhere inventory;
        inventory.Startup();
        inventory.NotifyClients();
      },
      "Common::NotifyClients.*runs outside its work loop 'net:info'");
}
#endif

}  // namespace
}  // namespace tarvo::Net::Info
