/*
 * Tests the test helpers themselves: temporary folders, the machine root variable, polling and the
 * log capture. The folder and variable tests use inner scopes, so that what the destructors did
 * can be checked after them. The polling and log tests start a thread that acts after 20 ms, so
 * the waits normally begin before there is anything to see.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/Core/Logging.h"
#include "platform/machine/MachineRoot.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempFolder, IsNewAndEmptyAndGoesWithEverythingInIt) {
  std::string path;
  {
    TempFolder first("velmora-testing");
    TempFolder second("velmora-testing");
    // The same prefix must still give two separate folders.
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(fs::is_empty(first.path()));
    fs::create_directories(first / "a/b");
    std::ofstream(first / "a/b/file") << "content";
    path = first.path();
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempFolder, ThrowsInsteadOfGivingAnEmptyPath) {
  TempFolder parent("velmora-testing");
  // A prefix under a file: no folder can be made there.
  std::ofstream(parent / "file") << "";
  // The prefix is an absolute path, so joining it drops the system's temporary folder, and mkdtemp
  // fails because "file" is not a folder.
  EXPECT_THROW(TempFolder(parent.path() + "/file/inner"), std::system_error);
}

TEST(ScopedMachineRoot, PointsTheVariableAtItsRootAndRestoresIt) {
  // Only the variable's text matters here; nothing needs "/outer" to exist.
  setenv(platform::kMachineRootVariable, "/outer", 1);
  std::string first;
  {
    ScopedMachineRoot machine;
    first = machine.path();
    EXPECT_EQ(platform::MachineRoot(), first);
    EXPECT_TRUE(fs::is_directory(first));
    std::ofstream(machine.path() + "/kept") << "";

    machine.UseMachine("two");
    EXPECT_EQ(platform::MachineRoot(), machine.path());
    EXPECT_NE(machine.path(), first);
    EXPECT_TRUE(fs::is_empty(machine.path()));
    // "machine" is the name the constructor uses, so this returns to the first root with its file
    // still there.
    machine.UseMachine("machine");
    EXPECT_TRUE(fs::exists(machine.path() + "/kept"));
  }
  EXPECT_STREQ(getenv(platform::kMachineRootVariable), "/outer");
  EXPECT_FALSE(fs::exists(first));
  // The second case starts with the variable unset, which must come back as unset and not as an
  // empty string.
  unsetenv(platform::kMachineRootVariable);
  { ScopedMachineRoot machine; }
  EXPECT_EQ(getenv(platform::kMachineRootVariable), nullptr);
}

TEST(WaitUntil, SeesAStateAnotherThreadMakesAndGivesUpAfterTheTimeout) {
  std::atomic<bool> done{false};
  std::thread maker([&] {
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 10s));
  maker.join();

  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  // The condition never holds, so the wait runs its full time: pauses of 1, 2, 4, 8 and 16 ms,
  // then about 19 ms up to the deadline, with a question after each.
  EXPECT_FALSE(WaitUntil([&] { return ++asked < 0; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GT(asked, 1);
}

TEST(LogCapture, FindsCountsAndWaitsForLines) {
  LogCapture& log = LogCapture::Get();
  // The capture is shared by the whole process, so lines from earlier tests would otherwise be
  // counted.
  log.Clear();
  std::thread writer([] {
    std::this_thread::sleep_for(20ms);
    TARVO_LOGGER(logger);
    for (int i = 0; i < 3; ++i) logger.Info("line %d of the writer", i);
  });
  EXPECT_TRUE(log.WaitForCount("of the writer", 3, 10s));
  writer.join();
  EXPECT_TRUE(log.Contains("", "line 2 of the writer"));
  // The function is matched by a part of its name, and a line logged inside the lambda must still
  // carry the test's name.
  EXPECT_TRUE(log.Contains("FindsCountsAndWaitsForLines", "line 0"));
  EXPECT_FALSE(log.Contains("SomeOtherFunction", "line 0"));
  EXPECT_FALSE(log.Contains("", "line 3 of the writer"));
  EXPECT_EQ(log.Matching({"line 0", "line 2"}), (std::vector<std::string>{"line 0 of the writer", "line 2 of the writer"}));
  EXPECT_FALSE(log.WaitForLine("", "never written", 30ms));
  log.Clear();
  EXPECT_EQ(log.Count("of the writer"), 0u);
}

}  // namespace
}  // namespace velmora::test
