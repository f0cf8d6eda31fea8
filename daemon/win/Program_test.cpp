#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Core/Config/Config.h"
#include "common/Core/System/DataFolder.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "daemon/win/testing/ChildProcess.h"
#include "platform/process/Processes.h"
#include "platform/registry/RegistryTesting.h"
#include "platform/service/ServiceControl.h"
#include "platform/text/Unicode.h"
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
  const int probe = Net::Testing::ConnectLoopback(std::stoi(port_));
  EXPECT_GE(probe, 0) << "the running instance must be untouched";
  if (probe >= 0) close(probe);

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0) << service.output();
  EXPECT_EQ(Core::Config::GetUtf8("gui_port", ""), port_);
  // The daemon's stop has no lines of its own: the endpoint, then the sessions, say theirs.
  ExpectInOrder(service.output(), {"Got signal 15", "Net::TCPAcceptorImpl::Terminate", "Shutting down sessions...",
                                   "All sessions are down."});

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
  ExpectInOrder(service.output(), {"Got signal 2", "Shutting down sessions...", "All sessions are down."});
}

// The whole road of a new node: enrolment over the endpoint, the session
// the daemon starts for it, and the desktop client handed to that session,
// which brings it up to date at once.
TEST_F(ProgramTest, EnrolledNodeGetsASessionThatSendsTheStatusBurst) {
  Net::Testing::TestCA ca;
  ASSERT_TRUE(ca.ok());
  std::filesystem::create_directories(machine_.path() + "/ssl");
  std::filesystem::copy_file(ca.root_path(), machine_.path() + "/ssl/root.pem");
  ChildProcess service(VELMORA_PROGRAM, {"console"});
  ASSERT_TRUE(service.WaitForOutput(LaunchedLine(), 30s)) << service.output();

  const std::string script = machine_.path() + "/enrol.json";
  std::ofstream(script) << R"([{"expect": "request_login"},
    {"enrol": {"ca": ")" << ca.root_path() << R"(", "ca_key": ")" << ca.folder() << R"(/ca.key",
               "email": "node@test"}},
    {"expect": "service_status"}, {"expect": "node_info"}, {"expect": "banner"}])";
  const auto peer = platform::registry::test_support::RunProgram("/usr/bin/python3", {DESKTOP_CLIENT, port_, script});
  EXPECT_EQ(peer.exit_code, 0) << peer.output;
  EXPECT_NE(peer.output.find("\"email\": \"node@test\""), std::string::npos) << peer.output;
  EXPECT_TRUE(service.WaitForOutput("Control connection was added to Session 'node@test'", 30s)) << service.output();
  EXPECT_NE(service.output().find("Session 'node@test' created."), std::string::npos);

  // No account server here: the session answers the logout "offline", and
  // the verb must not claim that the node was logged out.
  const auto logout = platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {"logout"});
  EXPECT_EQ(logout.exit_code, kVerbStatus);
  EXPECT_EQ(logout.output,
            "Connected to Daemon. Creating SSL Transport...\nCreated SSL Transport to Daemon.\nError: Node cannot be "
            "logged out: (error 1231) The network location cannot be reached.\n");

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0) << service.output();
  ExpectInOrder(service.output(), {"Got signal 15", "Shutting down sessions...", "All sessions are down."});
}

TEST_F(ProgramTest, VerbsArePrefixesInAnyCaseAndPrintOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected_output;
  } cases[] = {
      {{"install"}, "Service was installed successfully\n"},
      {{"INSTALLnow"}, "Error: Cannot install the service: (error 1073) The specified service already exists.\n"},
      {{"Uninstall"}, "Service was uninstalled successfully\n"},
      {{"uninstall"},
       "Error: Cannot uninstall the service: (error 1060) The specified service does not exist as an installed "
       "service.\n"},
      {{"pause"}, "Error: you should specify pause in ms.\n"},
      {{"pause", "1", "2"}, "Error: you should specify pause in ms.\n"},
      {{"pause", "1"}, ""},
      {{"pause", "-5"}, ""},
      {{"inst"}, "velmora.exe [install] [uninstall] [enable] [disable]\n"},
      {{"logout"}, "Failed to connect to Daemon.\nError: Node cannot be logged out: (error 87) The parameter is "
                   "incorrect.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const auto run = platform::registry::test_support::RunProgram(VELMORA_PROGRAM, c.arguments);
    EXPECT_EQ(run.exit_code, kVerbStatus);
    EXPECT_EQ(run.output, c.expected_output);
  }
}

// The logout client ends its wait on the answer to its own request, not on
// whatever the service sends first (here the enrolment's "request_login").
// A node that never signed in cannot be logged out: the service refuses the
// command before enrolment, and the verb says so.
TEST_F(ProgramTest, LogoutReachesARunningService) {
  ChildProcess service(VELMORA_PROGRAM, {"console"});
  ASSERT_TRUE(service.WaitForOutput(LaunchedLine(), 30s)) << service.output();
  const auto run = platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {"logout"});
  EXPECT_EQ(run.exit_code, kVerbStatus);
  EXPECT_EQ(run.output,
            "Connected to Daemon. Creating SSL Transport...\nCreated SSL Transport to Daemon.\nError: Node cannot be "
            "logged out: (error 1) Incorrect function.\n");
  EXPECT_TRUE(service.WaitForOutput("node_logout", 10s)) << service.output();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0);
}

// The service started by the manager's stand-in: it reports RUNNING, serves
// the control endpoint, and a stop control takes it through STOP_PENDING
// (checkpoint 1, wait hint 300000) to STOPPED.
TEST_F(ProgramTest, ServiceModeUnderTheServiceManager) {
  using namespace platform::service;
  ASSERT_EQ(platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {"install"}).exit_code, kVerbStatus);
  ASSERT_EQ(StartService(u"velmora"), 0);
  ServiceState state = ServiceState::kStopped;
  ASSERT_EQ(QueryServiceState(u"velmora", state), 0);
  EXPECT_EQ(state, ServiceState::kRunning);
  int client = -1;
  velmora::test::WaitUntil([&] { return (client = Net::Testing::ConnectLoopback(std::stoi(port_))) >= 0; }, 30s);
  EXPECT_GE(client, 0) << "the service's control endpoint must listen";
  if (client >= 0) close(client);
  EXPECT_EQ(StartService(u"velmora"), ERROR_SERVICE_ALREADY_RUNNING);

  ServiceStatus status;
  EXPECT_EQ(ControlService(u"velmora", 2, status), ERROR_INVALID_SERVICE_CONTROL) << "pause is not accepted";
  ASSERT_EQ(ControlService(u"velmora", SERVICE_CONTROL_STOP, status), 0);
  EXPECT_EQ(status.state, SERVICE_STOPPED);
  std::vector<ServiceStatus> history;
  ASSERT_EQ(QueryStatusHistory(u"velmora", history), 0);
  struct Expected {
    uint32_t state, checkpoint, wait_hint;
  } expected[] = {{SERVICE_START_PENDING, 0, 0},
                  {SERVICE_RUNNING, 0, 0},
                  {SERVICE_STOP_PENDING, 0, 0},
                  {SERVICE_STOP_PENDING, 1, 300000},
                  {SERVICE_STOPPED, 0, 0}};
  ASSERT_EQ(history.size(), std::size(expected));
  for (size_t index = 0; index < history.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(history[index].state, expected[index].state);
    EXPECT_EQ(history[index].checkpoint, expected[index].checkpoint);
    EXPECT_EQ(history[index].wait_hint, expected[index].wait_hint);
    EXPECT_EQ(history[index].controls_accepted, 0x85u);
  }
  velmora::test::WaitUntil(
      [&] { return QueryServiceState(u"velmora", state) != 0 || state != ServiceState::kRunning; }, 30s);
  EXPECT_EQ(state, ServiceState::kStopped) << "the service's process ends";
}

TEST_F(ProgramTest, EnableStartsTheServiceAndDisableStopsIt) {
  using namespace platform::service;
  const auto run = [](const char* verb) { return platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {verb}).output; };
  EXPECT_EQ(run("enable"),
            "Error: Cannot enable the service: (error 1060) The specified service does not exist as an installed "
            "service.\n");
  ASSERT_EQ(run("install"), "Service was installed successfully\n");
  EXPECT_EQ(run("disable"), "Service is disabled\n") << "a stopped service counts as stopped";
  EXPECT_EQ(run("Enable"), "Service is enabled\n");
  ServiceState state = ServiceState::kStopped;
  EXPECT_EQ(QueryServiceState(u"velmora", state), 0);
  EXPECT_EQ(state, ServiceState::kRunning);
  EXPECT_EQ(run("enable"),
            "Error: Cannot enable the service: (error 1056) An instance of the service is already running.\n");
  EXPECT_EQ(run("disable"), "Service is disabled\n");
  EXPECT_EQ(QueryServiceState(u"velmora", state), 0);
  velmora::test::WaitUntil(
      [&] { return QueryServiceState(u"velmora", state) != 0 || state != ServiceState::kRunning; }, 30s);
  EXPECT_EQ(state, ServiceState::kStopped);
  EXPECT_EQ(run("uninstall"), "Service was uninstalled successfully\n");
}

// The last state the service reported.
uint32_t LastReportedState() {
  std::vector<platform::service::ServiceStatus> history;
  platform::service::QueryStatusHistory(u"velmora", history);
  return history.empty() ? 0 : history.back().state;
}

// A service whose stop takes a while answers the stop control with
// STOP_PENDING and a wait hint: "disable" and "uninstall" wait for it (at
// most the hint) before they say the service is stopped.
TEST_F(ProgramTest, DisableAndUninstallWaitForAServiceThatStopsSlowly) {
  using namespace platform::service;
  ServiceConfig config;
  config.name = u"velmora";
  config.display_name = u"Nembris Velmora";
  config.image_path = platform::text::Utf8ToUtf16(SLOW_STOP_SERVICE);
  ASSERT_EQ(CreateService(config), 0);
  const auto run = [](const char* verb) { return platform::registry::test_support::RunProgram(VELMORA_PROGRAM, {verb}).output; };
  const struct {
    const char* verb;
    const char* output;
  } cases[] = {{"disable", "Service is disabled\n"}, {"uninstall", "Service was uninstalled successfully\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    ASSERT_EQ(StartService(u"velmora"), 0);
    EXPECT_EQ(run(c.verb), c.output);
    EXPECT_EQ(LastReportedState(), SERVICE_STOPPED);
  }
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
  EXPECT_NE(explorer.output().find("All sessions are down."), std::string::npos);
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
