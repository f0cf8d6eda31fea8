#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Core/Config/Config.h"
#include "common/Core/System/DataFolder.h"
#include "common/Net/testing/LoopbackPair.h"
#include "daemon/win/testing/ChildProcess.h"
#include "platform/process/Processes.h"
#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;

constexpr int kAlreadyRunningStatus = 256 - 42;
constexpr int kVerbStatus = 255;  // -1

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::to_string(Net::Testing::FreeLoopbackPort());
    Core::Config::SetUtf8("gui_port", port_);
  }

  std::string LaunchedLine() const { return "Control::Host successfully launched at 127.0.0.1:" + port_ + "."; }

  velmora::test::ScopedMachineRoot machine_;
  std::string port_;
};

// Each text must come after the one before it in `output`.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& texts) {
  size_t position = 0;
  for (const std::string& text : texts) {
    const size_t found = output.find(text, position);
    ASSERT_NE(found, std::string::npos) << "'" << text << "' missing or out of order in:\n" << output;
    position = found + text.size();
  }
}

TEST_F(ProgramTest, ConsoleStartsRefusesASecondInstanceAndStopsInOrderOnSigterm) {
  ChildProcess service(VELMORA_PROGRAM, {"console"});
  ASSERT_TRUE(service.WaitForOutput(LaunchedLine(), 30s)) << service.output();
  ExpectInOrder(service.output(), {"Schduling Sessions launch...", "No Sessions to launch.", LaunchedLine()});

  const auto second = platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {"console"});
  EXPECT_EQ(second.exit_code, kAlreadyRunningStatus);
  EXPECT_NE(second.output.find("Tarvo Service is already working.\n"), std::string::npos) << second.output;
  EXPECT_GE(Net::Testing::ConnectLoopback(std::stoi(port_)), 0) << "the running instance must be untouched";

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0) << service.output();
  EXPECT_EQ(Core::Config::GetUtf8("gui_port", ""), port_);
  ExpectInOrder(service.output(), {"Got signal 15", "Stopping Control::Host...", "Shutting down sessions...",
                                   "All sessions are down.", "Stopping USB::Driver...", "Uninitializing OpenSSL...",
                                   "Daemon stopped."});

  // The log file holds the same run; every user may read it, only the
  // service writes it.
  const std::string log_path = Core::Tools::GetDataFolder(false) + "/daemon.log";
  std::ifstream log(log_path);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("No Sessions to launch."), std::string::npos) << log_path;
  struct stat info {};
  ASSERT_EQ(stat(log_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0022, 0u);
  EXPECT_EQ(info.st_mode & 0044, 0044u);
}

TEST_F(ProgramTest, SigintAlsoStopsInOrder) {
  ChildProcess service(VELMORA_PROGRAM, {"console"});
  ASSERT_TRUE(service.WaitForOutput(LaunchedLine(), 30s)) << service.output();
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(30s), 0) << service.output();
  ExpectInOrder(service.output(), {"Got signal 2", "All sessions are down.", "Daemon stopped."});
}

TEST(ProgramDefaultsTest, FreshMachineListensOnTheDefaultPort) {
  velmora::test::ScopedMachineRoot machine;
  if (Net::Testing::ConnectLoopback(11239) >= 0) GTEST_SKIP() << "something else holds 127.0.0.1:11239";
  ChildProcess service(VELMORA_PROGRAM, {"console"});
  ASSERT_TRUE(service.WaitForOutput("Control::Host successfully launched at 127.0.0.1:", 30s)) << service.output();
  if (service.output().find("127.0.0.1:11239.") == std::string::npos) {
    GTEST_SKIP() << "port 11239 was taken meanwhile";
  }
  // The port is written right after that line.
  velmora::test::WaitUntil([] { return Core::Config::GetUtf8("gui_port", "") == "11239"; }, 5s);
  EXPECT_EQ(Core::Config::GetUtf8("gui_port", ""), "11239");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0);
}

// With no argument the program runs in a console only below a desktop
// shell ("explorer.exe") or a debugger; otherwise it expects the service
// manager, and without one it ends with 1.
TEST_F(ProgramTest, NoArgumentChoosesConsoleOnlyBelowExplorer) {
  const auto alone = platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {});
  EXPECT_EQ(alone.exit_code, 1) << alone.output;

  const std::string shell = machine_.path() + "/explorer.exe";
  std::filesystem::copy_file("/bin/sh", shell);
  ChildProcess explorer(shell, {"-c", std::string(VELMORA_PROGRAM) + "; true"});
  ASSERT_TRUE(explorer.WaitForOutput(LaunchedLine(), 30s)) << explorer.output();
  std::vector<platform::process::ProcessEntry> processes;
  ASSERT_TRUE(platform::process::TakeSnapshot(processes));
  for (const auto& entry : processes) {
    if (entry.parent_process_id == static_cast<uint32_t>(explorer.pid())) {
      kill(static_cast<pid_t>(entry.process_id), SIGTERM);
    }
  }
  EXPECT_EQ(explorer.Wait(30s), 0) << explorer.output();
  EXPECT_NE(explorer.output().find("Daemon stopped."), std::string::npos);
}

TEST_F(ProgramTest, AnyOtherFirstArgumentIsAVerbWithoutTheInstanceCheck) {
  ChildProcess service(VELMORA_PROGRAM, {"console"});
  ASSERT_TRUE(service.WaitForOutput(LaunchedLine(), 30s)) << service.output();
  // "Console" is not "console": it goes to the verbs, which print the usage.
  const auto verb = platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {"Console"});
  EXPECT_EQ(verb.exit_code, kVerbStatus);
  EXPECT_NE(verb.output.find("velmora.exe [install] [uninstall] [enable] [disable]\n"), std::string::npos)
      << verb.output;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0);
}

}  // namespace
}  // namespace tarvo
