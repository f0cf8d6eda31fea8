#include "common/Core/Config/ConfigWatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Core {
namespace {

using namespace platform::registry;
using platform::registry::test_support::RunProgram;

constexpr auto kCallbackTimeout = std::chrono::seconds(20);
constexpr auto kRetryTime = std::chrono::milliseconds(1500);
constexpr char kMarker[] = "zz_marker";  // last in the walk

// Records every callback in order.
class Calls {
 public:
  Config::Callback Callback() {
    return [this](const char* name) {
      std::lock_guard<std::mutex> guard(lock_);
      names_.emplace_back(name);
      changed_.notify_all();
    };
  }

  int Count(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
  }

  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> guard(lock_);
    return names_;
  }

  bool WaitForCount(const std::string& name, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
      return std::count(names_.begin(), names_.end(), name) >= count;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

class ConfigWatcherTest : public ::testing::Test {
 protected:
  static void Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> full = arguments;
    full.insert(full.begin() + 1, "HKLM\\Software\\Nembris\\Velmora");
    full.push_back("/f");
    const auto run = RunProgram(VELMORA_REG_TOOL, full);
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }

  static void SetNumber(const std::string& name, uint32_t number) {
    Tool({"add", "/v", name, "/t", "REG_DWORD", "/d", std::to_string(number)});
  }

  // Writes the marker, another value under the key, from a second process
  // once the watcher waits, and waits for its report: every change made
  // before is then reported too.
  void Sync() {
    const int seen = calls_.Count(kMarker);
    ASSERT_TRUE(watcher_->WaitForPhase(ConfigWatcher::Phase::kWaiting, kCallbackTimeout));
    SetNumber(kMarker, ++marker_);
    ASSERT_TRUE(calls_.WaitForCount(kMarker, seen + 1, kCallbackTimeout)) << "the marker was never reported";
  }

  void SubscribeMarker() { watcher_->Subscribe(kMarker, calls_.Callback()); }

  velmora::test::ScopedMachineRoot machine_;
  Calls calls_;
  uint32_t marker_ = 0;
  std::unique_ptr<ConfigWatcher> watcher_ = std::make_unique<ConfigWatcher>();
};

TEST_F(ConfigWatcherTest, ChangesByAnotherProcessAreReportedOnce) {
  SetNumber("daemon_log_level", 4);
  watcher_->Subscribe("daemon_log_level", calls_.Callback());
  SubscribeMarker();

  Sync();  // another value written: the present value is reported once
  EXPECT_EQ(calls_.Count("daemon_log_level"), 1);
  EXPECT_EQ(calls_.Names().front(), "daemon_log_level") << "walked in name order";

  SetNumber("daemon_log_level", 4);
  Sync();
  EXPECT_EQ(calls_.Count("daemon_log_level"), 1) << "the same number again";

  SetNumber("daemon_log_level", 5);
  Sync();
  EXPECT_EQ(calls_.Count("daemon_log_level"), 2) << "a new number";

  Tool({"delete", "/v", "daemon_log_level"});
  Sync();
  EXPECT_EQ(calls_.Count("daemon_log_level"), 3) << "deleted";

  Sync();
  EXPECT_EQ(calls_.Count("daemon_log_level"), 3) << "still absent";
}

// A change made while the watcher reports an earlier one (here by the
// earlier one's callback, after every value was read) is reported by
// itself, not left until a change after it.
TEST_F(ConfigWatcherTest, AChangeMadeWhileAnotherIsReportedIsReportedToo) {
  SetNumber("c_unwatched", 1);  // the key the watcher needs
  bool written = false;
  watcher_->Subscribe("a_first", [&](const char*) {
    if (written) return;
    written = true;
    SetNumber("b_second", 7);
  });
  watcher_->Subscribe("b_second", calls_.Callback());
  ASSERT_TRUE(watcher_->WaitForPhase(ConfigWatcher::Phase::kWaiting, kCallbackTimeout));
  SetNumber("a_first", 1);
  EXPECT_TRUE(calls_.WaitForCount("b_second", 1, kCallbackTimeout))
      << "the change made while reporting was never reported";
}

TEST_F(ConfigWatcherTest, FirstNotificationReportsEveryNonEmptyReading) {
  SetNumber("a_zero", 0);
  Tool({"add", "/v", "b_text", "/t", "REG_BINARY", "/d", "78"});
  Tool({"add", "/v", "c_empty_text", "/t", "REG_BINARY", "/d", ""});
  Tool({"add", "/v", "d_expand", "/t", "REG_EXPAND_SZ", "/d", "x"});
  Tool({"add", "/v", "e_wide", "/t", "REG_SZ", "/d", "x"});
  for (const char* name : {"e_wide", "d_expand", "c_empty_text", "b_text", "a_zero", "f_missing"}) {
    watcher_->Subscribe(name, calls_.Callback());
  }
  SubscribeMarker();
  Sync();
  EXPECT_EQ(calls_.Names(), (std::vector<std::string>{"a_zero", "b_text", "e_wide", kMarker}));
}

TEST_F(ConfigWatcherTest, ValueOfAnotherTypeKeepsTheRememberedReading) {
  Tool({"add", "/v", "value", "/t", "REG_BINARY", "/d", "31"});
  watcher_->Subscribe("value", calls_.Callback());
  SubscribeMarker();
  Sync();
  ASSERT_EQ(calls_.Count("value"), 1);

  Tool({"add", "/v", "value", "/t", "REG_EXPAND_SZ", "/d", "2"});
  Sync();
  EXPECT_EQ(calls_.Count("value"), 1);
  Tool({"add", "/v", "value", "/t", "REG_SZ", "/d", "1"});  // the same text "1" as before
  Sync();
  EXPECT_EQ(calls_.Count("value"), 1);
  SetNumber("value", 1);  // a number never equals a text
  Sync();
  EXPECT_EQ(calls_.Count("value"), 2);
}

TEST_F(ConfigWatcherTest, SubscribingAgainReplacesTheCallbackAndForgetsTheReading) {
  SetNumber("daemon_log_level", 4);
  Calls first;
  watcher_->Subscribe("daemon_log_level", first.Callback());
  SubscribeMarker();
  Sync();
  ASSERT_EQ(first.Count("daemon_log_level"), 1);

  watcher_->Subscribe("daemon_log_level", calls_.Callback());
  Sync();
  EXPECT_EQ(calls_.Count("daemon_log_level"), 1) << "reported again to the new callback";
  EXPECT_EQ(first.Count("daemon_log_level"), 1);
}

TEST_F(ConfigWatcherTest, KeyMissingAtFirstSubscriptionNeverReports) {
  watcher_->Subscribe("daemon_log_level", calls_.Callback());
  SubscribeMarker();
  ASSERT_TRUE(watcher_->WaitForPhase(ConfigWatcher::Phase::kEnded, kCallbackTimeout));
  SetNumber("daemon_log_level", 4);
  SetNumber(kMarker, 1);
  watcher_->Subscribe("daemon_log_level", calls_.Callback());  // starts no second thread
  SetNumber("daemon_log_level", 5);
  EXPECT_TRUE(watcher_->WaitForPhase(ConfigWatcher::Phase::kEnded, std::chrono::milliseconds(0)));
  EXPECT_TRUE(calls_.Names().empty());
}

TEST_F(ConfigWatcherTest, SurvivesALostRegistryFolder) {
  SetNumber("daemon_log_level", 4);
  watcher_->Subscribe("daemon_log_level", calls_.Callback());
  SubscribeMarker();
  Sync();
  ASSERT_EQ(calls_.Count("daemon_log_level"), 1);

  // The watcher may see the values vanish, or fail its wait and retry after
  // a pause; either way it watches the new hive afterwards.
  ::testing::internal::CaptureStderr();
  std::filesystem::remove_all(machine_.path() + "/registry");
  ASSERT_TRUE(watcher_->WaitForPhase(ConfigWatcher::Phase::kReporting, kCallbackTimeout));
  SetNumber("daemon_log_level", 5);
  Sync();
  const int after_loss = calls_.Count("daemon_log_level");
  EXPECT_GE(after_loss, 2);
  SetNumber("daemon_log_level", 6);
  Sync();
  EXPECT_EQ(calls_.Count("daemon_log_level"), after_loss + 1);
  const std::string messages = ::testing::internal::GetCapturedStderr();
  std::istringstream lines(messages);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("Config: ", 0), 0u) << line;
}

TEST(ConfigSubscribe, ProcessWatcherReportsThroughConfig) {
  velmora::test::ScopedMachineRoot machine;
  Config::SetUtf8("users", "{}");
  Calls calls;
  EXPECT_TRUE(Config::Subscribe("users", calls.Callback()));
  // The shared watcher arms in its own time; write until it reports.
  for (int attempt = 0; attempt < 20 && !calls.WaitForCount("users", 1, kRetryTime); ++attempt) {
    Config::SetUtf8("users", "{\"n\":" + std::to_string(attempt) + "}");
  }
  EXPECT_GE(calls.Count("users"), 1);
  // The process watcher outlives this test; stop it from calling into our locals.
  Config::Subscribe("users", nullptr);
}

}  // namespace
}  // namespace tarvo::Core
