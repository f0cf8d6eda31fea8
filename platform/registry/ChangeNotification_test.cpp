/*
 * Runs change notifications against a real registry in a temporary machine root, with changes made
 * through key handles, by a separate program and by removing the folder. A test arms a
 * notification, makes a change and then waits, since a change made before arming is part of the
 * fingerprint and cannot signal. Expected signals get a long timeout, expected silence a short
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::registry {
namespace {

using WaitResult = ChangeNotification::WaitResult;

// Long enough for a loaded machine; only reached when a test fails.
constexpr int kSignalTimeoutMs = 20000;
// How long a test waits to see that nothing comes.
constexpr int kQuietMs = 300;

class ChangeNotificationTest : public ::testing::Test {
 protected:
  // The key must exist before a test arms on it, and its value must be there for the rows that
  // rewrite and delete it.
  void SetUp() override {
    ASSERT_EQ(Key::Create(Hive::kLocalMachine, u"Software\\Nembris\\Velmora", KEY_ALL_ACCESS, key_), ERROR_SUCCESS);
    ASSERT_EQ(key_.SetDword(u"daemon_log_level", 4), ERROR_SUCCESS);
  }

  // Checks with EXPECT because the ASSERT macros return without a value and so need a void
  // function; a caller has to look for null itself.
  std::unique_ptr<ChangeNotification> Arm(bool watch_subtree, NotifyFilter filter = REG_NOTIFY_CHANGE_NAME |
                                                                                     REG_NOTIFY_CHANGE_LAST_SET) {
    std::unique_ptr<ChangeNotification> notification = ChangeNotification::Create();
    EXPECT_NE(notification, nullptr);
    if (notification) {
      EXPECT_EQ(notification->Arm(key_, watch_subtree, filter), ERROR_SUCCESS);
    }
    return notification;
  }

  // Declared before key_, so it is set up first and torn down last.
  velmora::test::ScopedMachineRoot machine_;
  Key key_;
};

TEST_F(ChangeNotificationTest, ValueWrittenByAnotherProcessSignals) {
  auto notification = Arm(true);
  ASSERT_TRUE(notification);
  // A zero timeout returns before the descriptors are polled, so this shows that arming alone
  // leaves no signal behind.
  EXPECT_EQ(notification->Wait(0), WaitResult::kTimedOut);
  const auto run = test_support::RunProgram(VELMORA_REG_TOOL, {"add", "HKLM\\Software\\Nembris\\Velmora", "/v", "other",
                                                          "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(notification->Wait(kSignalTimeoutMs), WaitResult::kSignalled);
  EXPECT_EQ(notification->Wait(0), WaitResult::kSignalled) << "stays signalled";
}

TEST_F(ChangeNotificationTest, WhatSignalsAndWhatDoesNot) {
  Key sibling;
  ASSERT_EQ(Key::Create(Hive::kLocalMachine, u"Software\\Nembris\\Other", KEY_ALL_ACCESS, sibling), ERROR_SUCCESS);
  Key child;
  ASSERT_EQ(key_.CreateSubKey(u"Child", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
  Key user;
  ASSERT_EQ(Key::Create(Hive::kCurrentUser, u"Software\\Nembris\\Velmora", KEY_ALL_ACCESS, user), ERROR_SUCCESS);

  // The rows run in order on the same keys, so each finds what the earlier ones left. Writing the
  // same number signals because the fingerprint holds the key's stamp and not its data. The user
  // hive is another file, whose events are not matched to the machine hive.
  const struct {
    const char* what;
    bool watch_subtree;
    NotifyFilter filter;
    std::function<Status()> change;
    bool signals;
  } kCases[] = {
      {"same number again", false, REG_NOTIFY_CHANGE_LAST_SET, [&] { return key_.SetDword(u"daemon_log_level", 4); },
       true},
      {"value deleted", false, REG_NOTIFY_CHANGE_LAST_SET, [&] { return key_.DeleteValue(u"daemon_log_level"); },
       true},
      {"value in a sub-key, sub-tree watched", true, REG_NOTIFY_CHANGE_LAST_SET,
       [&] { return child.SetDword(u"x", 1); }, true},
      {"value in a sub-key, key only", false, REG_NOTIFY_CHANGE_LAST_SET, [&] { return child.SetDword(u"x", 2); },
       false},
      {"value in a sibling key", true, REG_NOTIFY_CHANGE_LAST_SET, [&] { return sibling.SetDword(u"x", 1); }, false},
      {"same path in the user hive", true, REG_NOTIFY_CHANGE_LAST_SET, [&] { return user.SetDword(u"x", 1); },
       false},
      {"value set, names watched", false, REG_NOTIFY_CHANGE_NAME, [&] { return key_.SetDword(u"y", 1); }, false},
      {"sub-key added, names watched", false, REG_NOTIFY_CHANGE_NAME,
       [&] {
         Key added;
         return key_.CreateSubKey(u"Added", KEY_READ, added);
       },
       true},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.what);
    // A new notification for each row, so a signal from the row before cannot carry over.
    auto notification = Arm(test.watch_subtree, test.filter);
    ASSERT_EQ(test.change(), ERROR_SUCCESS);
    // Silent rows use up their whole timeout: four of them at 300 ms add about 1.2 s to the test.
    EXPECT_EQ(notification->Wait(test.signals ? kSignalTimeoutMs : kQuietMs),
              test.signals ? WaitResult::kSignalled : WaitResult::kTimedOut);
  }

  // Deleting the watched key itself signals whatever the filter.
  Key parent;
  ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Nembris", KEY_ALL_ACCESS, parent), ERROR_SUCCESS);
  // The fingerprint of an existing key starts with a plus sign and that of a missing key is empty,
  // so the two differ under every filter.
  auto notification = Arm(false, REG_NOTIFY_CHANGE_LAST_SET);
  ASSERT_EQ(parent.DeleteTree(u"Velmora"), ERROR_SUCCESS);
  EXPECT_EQ(notification->Wait(kSignalTimeoutMs), WaitResult::kSignalled);
}

TEST_F(ChangeNotificationTest, ArmingAgainStartsOver) {
  auto notification = Arm(false);
  ASSERT_EQ(key_.SetDword(u"daemon_log_level", 5), ERROR_SUCCESS);
  ASSERT_EQ(notification->Wait(kSignalTimeoutMs), WaitResult::kSignalled);
  // Arming clears the signal and takes a new fingerprint that already includes the 5, so only the
  // later write of 6 counts.
  ASSERT_EQ(notification->Arm(key_, false, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);
  EXPECT_EQ(notification->Wait(0), WaitResult::kTimedOut) << "the old signal is forgotten";
  ASSERT_EQ(key_.SetDword(u"daemon_log_level", 6), ERROR_SUCCESS);
  EXPECT_EQ(notification->Wait(kSignalTimeoutMs), WaitResult::kSignalled);

  // Without a watch a wait fails at once, even before its timeout is looked at, instead of
  // blocking on events that cannot come.
  auto unarmed = ChangeNotification::Create();
  ASSERT_NE(unarmed, nullptr);
  EXPECT_EQ(unarmed->Wait(0), WaitResult::kFailed);
  Key closed;
  EXPECT_EQ(unarmed->Arm(closed, false, REG_NOTIFY_CHANGE_LAST_SET), ERROR_INVALID_HANDLE);
}

TEST_F(ChangeNotificationTest, CancelWakesTheWaiter) {
  auto notification = Arm(true);
  // Cancel may run before or after the wait begins; the eventfd keeps its count, so the waiter
  // wakes in both orders.
  std::thread canceller([&] { notification->Cancel(); });
  EXPECT_EQ(notification->Wait(-1), WaitResult::kCancelled);
  canceller.join();
  // Cancellation is not reset by a wait. If it were, this endless wait would hang.
  EXPECT_EQ(notification->Wait(-1), WaitResult::kCancelled);
}

TEST_F(ChangeNotificationTest, RegistryFolderRemovedFailsTheWait) {
  auto notification = Arm(true);
  // The folder is gone before the wait starts, so the deleted hive file and the ended watch are
  // read in one drain. The lost folder is checked first, which gives kFailed and not kSignalled.
  std::filesystem::remove_all(machine_.path() + "/registry");
  EXPECT_EQ(notification->Wait(kSignalTimeoutMs), WaitResult::kFailed);
}

}  // namespace
}  // namespace platform::registry
