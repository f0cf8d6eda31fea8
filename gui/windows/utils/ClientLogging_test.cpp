/*
 * Checks the client's log set-up by what ends up in its output files. Each set-up runs in a forked
 * child, and the parent reads the files once the child has ended. Settings are written before the
 * fork, so the child finds them when it sets logging up. The tests that loop over cases select a
 * differently named machine for each, to keep the settings and log of one case out of the next.
 */
#include "gui/windows/utils/ClientLogging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/Core/Logging.h"
#include "platform/registry/Registry.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace reg = platform::registry;

// Logging writers are process-wide and never removed, so each set-up runs
// in a child process of its own, which logs and ends.
int RunInChild(const std::function<void()>& body) {
  // fork returns 0 in the child, which leaves through _exit: it must neither go on with the
  // remaining tests nor run the exit handlers copied from the parent.
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives -1, so a crash in the body fails the callers' comparison with
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

class ClientLoggingTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper; the calling test goes on, already marked as failed.
  void SetSetting(const char16_t* name, uint32_t value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::Hive::kLocalMachine, u"Software\\Nembris\\Velmora", reg::KEY_ALL_ACCESS, key),
              reg::ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(name, value), reg::ERROR_SUCCESS);
  }

  // The text of gui.log after a child set logging up and wrote one line of
  // each level.
  std::string LogOfOneLinePerLevel() {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing.
    EXPECT_EQ(RunInChild([] {
                SetupClientLogging();
                TARVO_LOGGER(logger);
                logger.Error("line-error");
                logger.Warning("line-warning");
                logger.Info("line-info");
                logger.Debug("line-debug");
                logger.Trace("line-trace");
              }),
              0);
    return ReadFile(ClientLogFolder() + "/gui.log");
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(ClientLoggingTest, TheLevelSettingChoosesTheLines) {
  // Each level includes the more urgent ones: without a setting the default 4 lets all but Trace
  // through, 5 adds Trace, and 2 keeps errors and warnings but drops the start lines, which are
  // Info.
  const struct {
    int level;  // 0: no setting
    std::vector<std::string> present, absent;
  } cases[] = {
      {0, {"line-error", "line-warning", "line-info", "line-debug", "GUI "}, {"line-trace"}},
      {5, {"line-trace", "line-debug"}, {}},
      {2, {"line-error", "line-warning"}, {"line-info", "line-debug", "GUI ", "-----"}},
  };
  for (const auto& c : cases) {
    machine_.UseMachine("level-" + std::to_string(c.level));
    if (c.level != 0) SetSetting(u"gui_log_level", static_cast<uint32_t>(c.level));
    const std::string log = LogOfOneLinePerLevel();
    for (const auto& text : c.present) EXPECT_NE(log.find(text), std::string::npos) << c.level << " " << text;
    for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << c.level << " " << text;
  }
}

TEST_F(ClientLoggingTest, TheStderrSettingCopiesEveryLineToStandardError) {
  const struct {
    bool setting;
    bool copied;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    machine_.UseMachine(c.setting ? "stderr-on" : "stderr-off");
    if (c.setting) SetSetting(u"gui_log_stderr", 1);
    const std::string captured = machine_.path() + "/stderr.txt";
    ASSERT_EQ(RunInChild([&] {
                // Standard error is redirected before the set-up so that the start lines are
                // captured too. This happens in the child, so the parent's standard error stays as
                // it is.
                const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(file, STDERR_FILENO);
                SetupClientLogging();
                TARVO_LOGGER(logger);
                logger.Debug("line-to-both");
              }),
              0);
    const std::string copied = ReadFile(captured);
    EXPECT_EQ(copied.find("line-to-both") != std::string::npos, c.copied) << c.setting;
    EXPECT_EQ(copied.find("GUI ") != std::string::npos, c.copied) << c.setting;
    // The file gets the line with either setting: standard error is an addition, not a
    // replacement.
    EXPECT_NE(ReadFile(ClientLogFolder() + "/gui.log").find("line-to-both"), std::string::npos);
  }
}

TEST_F(ClientLoggingTest, TheStartLinesComeFirst) {
  const std::string log = LogOfOneLinePerLevel();
  const size_t dashes = log.find(std::string(60, '-'));
  ASSERT_NE(dashes, std::string::npos);
  EXPECT_LT(dashes, log.find("GUI "));
  EXPECT_LT(log.find("GUI "), log.find("line-error"));
  // The name that SetupClientLogging gives its logger is part of the written line.
  EXPECT_NE(log.find("CController::CController"), std::string::npos);
}

TEST_F(ClientLoggingTest, TheFileRotatesAtItsSizeKeepingFiveOlderOnes) {
  // 64,800 lines of at least 1,000 bytes make 64.8 million bytes or more. Six full files hold 6 *
  // 10,485,760 = 62,914,560, so a sixth rotation takes place and the newest file is left partly
  // filled.
  ASSERT_EQ(RunInChild([] {
              SetupClientLogging();
              TARVO_LOGGER(logger);
              const std::string filler(1000, 'x');
              // A little over six files' worth, so the oldest is dropped.
              for (int i = 0; i < 6 * 10800; ++i) logger.Error("%s", filler.c_str());
            }),
            0);
  const std::string folder = ClientLogFolder();
  for (int number = 1; number <= 5; ++number) {
    const std::string older = folder + "/gui." + std::to_string(number) + ".log";
    ASSERT_TRUE(std::filesystem::exists(older)) << older;
    // Lines are not split between files, so a full one may miss the limit by part of a line; 2,000
    // bytes leave room for the filler and its prefix.
    EXPECT_GE(std::filesystem::file_size(older), static_cast<uintmax_t>(kClientLogMaximumSize) - 2000) << older;
    EXPECT_LE(std::filesystem::file_size(older), static_cast<uintmax_t>(kClientLogMaximumSize) + 2000) << older;
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/gui.6.log"));
  EXPECT_LT(std::filesystem::file_size(folder + "/gui.log"), static_cast<uintmax_t>(kClientLogMaximumSize));
}

}  // namespace
