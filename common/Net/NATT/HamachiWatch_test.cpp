/*
 * Runs the watch against a scratch registry and a real folder, rewriting the status file and
 * waiting for the flag to follow. The fixture supplies the registry values and the file, while log
 * lines confirm the transitions. The cases cover a working installation, a missing or incomplete
 * one, and a folder that does not exist.
 */
#include "common/Net/NATT/HamachiWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/Core/Tools.h"
#include "platform/registry/Registry.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "platform/registry/RegistryTesting.h"

namespace tarvo::Net::Info {
namespace {

namespace registry = platform::registry;

class HamachiWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = machine_.path() + "/hamachi";
    std::filesystem::create_directories(folder_);
  }

  void Install(const std::u16string& key_path, const std::string& folder, const std::u16string& version) {
    registry::Key key;
    ASSERT_EQ(registry::Key::Create(registry::Hive::kLocalMachine, key_path, registry::KEY_ALL_ACCESS, key),
              registry::ERROR_SUCCESS);
    key.SetString(u"EngineConfigDir", Core::Tools::Utf8StringToUtf16(folder));
    key.SetString(u"Version", version);
  }

  void WriteStatus(const std::string& text) {
    // Truncating and writing are separate changes, so the watcher may read an empty file in
    // between; that has no Reconnect line and leaves the state alone.
    std::ofstream file(folder_ + "/h2-engine.ini", std::ios::trunc);
    file << text;
  }

  // The flag changes on the watcher's thread, hence polling with a limit and not a single look.
  bool WaitForOnline(const HamachiWatch& watch, bool online) {
    return velmora::test::WaitUntil([&] { return watch.online() == online; }, std::chrono::seconds(5));
  }

  static Interface Record(const char* address) {
    Interface record;
    record.addresses.insert(boost::asio::ip::make_address(address));
    return record;
  }

  velmora::test::ScopedMachineRoot machine_;
  std::string folder_;
  velmora::test::LogCapture& log_ = velmora::test::LogCapture::Get();
};

TEST_F(HamachiWatchTest, FollowsTheReconnectLineOfTheStatusFileAndFiltersTheVpnWhileOnline) {
  Install(u"SOFTWARE\\Wow6432Node\\LogMeIn Hamachi", folder_, u"2.3.0.106");
  // The two Reconnect lines disagree on purpose: the first must win, so the watch is online.
  WriteStatus("[engine]\nName=node\nReconnect=1\nReconnect=0\n");
  HamachiWatch watch;
  ASSERT_TRUE(watch.Start());
  EXPECT_TRUE(watch.online());
  EXPECT_TRUE(log_.Contains("UpdateHamachiStatus", "Hamachi network is Online"));
  // The VPN's own range is left out, other adapters stay.
  EXPECT_TRUE(watch.Excludes(Record("25.1.2.3")));
  EXPECT_FALSE(watch.Excludes(Record("10.1.0.2")));

  WriteStatus("[engine]\nReconnect=0\n");
  ASSERT_TRUE(WaitForOnline(watch, false));
  // The state flips before its log line is written.
  EXPECT_TRUE(log_.WaitForLine("UpdateHamachiStatus", "Hamachi network is Offline", std::chrono::seconds(5)));
  EXPECT_FALSE(watch.Excludes(Record("25.1.2.3")));

  // A file without the line changes nothing.
  WriteStatus("[engine]\nName=node\n");
  // No event marks that nothing happened, so the watcher gets a moment to read the file before the
  // flag is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(watch.online());
  watch.Stop();
}

// Both cases make Start return false: the first finds no key, the second finds a folder but an
// empty version.
TEST_F(HamachiWatchTest, NoConfigurationMeansNoWatch) {
  struct Case {
    const char* name;
    bool install;
    std::u16string version;
  } cases[] = {
      {"no key", false, u""},
      {"empty version", true, u""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.install) Install(u"SOFTWARE\\LogMeIn Hamachi", folder_, test.version);
    HamachiWatch watch;
    EXPECT_FALSE(watch.Start());
    EXPECT_FALSE(watch.online());
  }
}

// The registry values are complete, so Start returns true although inotify cannot watch the
// missing folder.
TEST_F(HamachiWatchTest, AFolderThatCannotBeWatchedIsLoggedAndTheStateStays) {
  Install(u"SOFTWARE\\LogMeIn Hamachi", folder_ + "/missing", u"2.3.0.106");
  HamachiWatch watch;
  EXPECT_TRUE(watch.Start());
  EXPECT_FALSE(watch.online());
  EXPECT_TRUE(log_.Contains("Start", "Failed to setup Hamachi's config directory changes notifications"));
}

}  // namespace
}  // namespace tarvo::Net::Info
