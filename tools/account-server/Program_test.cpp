// The account-server program as scripts use it: its help, init-ca, and the
// line-JSON control socket of a running server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/JSON/Helpers.h"
#include "platform/registry/RegistryTesting.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

extern char** environ;

namespace tarvo::AccountServer {
namespace {

using platform::registry::test_support::RunProgram;

// Gives each test its own folder and, once StartServer ran, a server process with one open control
// connection. Tests that only run the program to its end leave child_ and control_ at -1.
class ProgramTest : public ::testing::Test {
 protected:
  ~ProgramTest() override {
    // The check matters: kill with -1 would signal every process this user may signal. Waiting
    // after SIGTERM reaps the child before the folder with its files is destroyed.
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
    if (control_ >= 0) ::close(control_);
  }

  // A new connection to the control socket, owned by the caller, or -1 while nobody listens there.
  // StartServer polls with it, and a test may open more connections beside control_.
  int Connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder_ / "control").c_str());
    const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return handle;
    ::close(handle);
    return -1;
  }

  // A number of the server's /proc status: "VmSize:" (its address space,
  // where a thread that ended but was never joined keeps its stack mapped)
  // or "Threads:".
  long ServerStatus(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(child_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The key includes its colon, and atol skips the blanks after it and stops at the unit:
      // "VmSize:   20480 kB" gives 20480. A missing line or a process that is gone gives 0.
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
  }

  // Starts the server with a control socket and connects to it.
  void StartServer() {
    // The server needs the certificates of this folder, so init-ca has to run first. The ASSERTs
    // here leave only this function, which is why tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(RunProgram(ACCOUNT_SERVER_PROGRAM, {"--ca-dir", folder_ / "ca", "init-ca"}).exit_code, 0);
    const std::string socket_path = folder_ / "control";
    const std::vector<std::string> arguments = {
        ACCOUNT_SERVER_PROGRAM, "--ca-dir",     folder_ / "ca", "--bind", "127.0.0.1", "--tls-ports", "0,0",
        "--https-port",         "0",            "--probe-port",  "0",      "--relay-port", "0",
        "--control",            "unix:" + socket_path, "--log-level", "1"};
    // posix_spawn wants a null-terminated array of pointers. They point into the strings of
    // arguments, which must stay unchanged until the spawn returned.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&child_, ACCOUNT_SERVER_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
    // The spawn returns before the server listens, so connecting is tried again until it works or
    // ten seconds are over.
    ASSERT_TRUE(velmora::test::WaitUntil(
        [&] {
          control_ = Connect();
          return control_ >= 0;
        },
        std::chrono::seconds(10)))
        << "no control socket";
    struct stat status {};
    ASSERT_EQ(::stat(socket_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0u);  // the owner's only
  }

  // Reads byte by byte, so nothing of a following line is taken from the socket and lost. A closed
  // connection ends the line early, and what came so far is parsed. There is no time limit: a
  // server that keeps silent blocks the test.
  Json::Value ReadLine() {
    std::string line;
    char byte = 0;
    while (::recv(control_, &byte, 1, 0) == 1 && byte != '\n') line += byte;
    Json::Value value;
    EXPECT_TRUE(JSON::Parse(line, value)) << line;
    return value;
  }

  // Sends one request and takes the next line as its reply, so the request itself must hold no
  // line break.
  Json::Value Call(const std::string& request) {
    const std::string line = request + "\n";
    EXPECT_EQ(::send(control_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    return ReadLine();
  }

  velmora::test::TempFolder folder_{"account-program"};
  pid_t child_ = -1;
  int control_ = -1;
};

TEST_F(ProgramTest, HelpDocumentsTheOptions) {
  const auto run = RunProgram(ACCOUNT_SERVER_PROGRAM, {"--help"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char* option : {"init-ca", "--config", "--tls-ports", "--https-port", "--probe-port", "--ca-dir",
                             "--state-file", "--signing-key-file", "--control"}) {
    EXPECT_NE(run.output.find(option), std::string::npos) << option;
  }
  // Wrong command lines exit with 2: an unknown option, a port that is no number and a port above
  // 65535 are among them. A bad state file gives 1 instead, as a later test shows.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--no-such-option", "1"},
                                                {"--tls-ports", "12063,x"}, {"--tls-ports", "70000"}, {"--host"}}) {
    EXPECT_EQ(RunProgram(ACCOUNT_SERVER_PROGRAM, wrong).exit_code, 2) << wrong[0];
  }
}

TEST_F(ProgramTest, InitCaMakesTheRootOnceAndKeepsKeysPrivate) {
  const std::string ca = folder_ / "ca";
  ASSERT_EQ(RunProgram(ACCOUNT_SERVER_PROGRAM, {"--ca-dir", ca, "init-ca"}).exit_code, 0);
  const auto root_time = std::filesystem::last_write_time(ca + "/root.pem");
  // With the server certificate gone the second init-ca has something to make again, while the
  // unchanged time of root.pem shows that the root was left alone.
  std::filesystem::remove(ca + "/server.pem");
  ASSERT_EQ(RunProgram(ACCOUNT_SERVER_PROGRAM, {"--ca-dir", ca, "init-ca"}).exit_code, 0);
  EXPECT_EQ(std::filesystem::last_write_time(ca + "/root.pem"), root_time);
  EXPECT_TRUE(std::filesystem::exists(ca + "/server.pem"));
  for (const char* key : {"/root.key", "/server.key"}) {
    struct stat status {};
    ASSERT_EQ(::stat((ca + key).c_str(), &status), 0);
    // The mask covers the group and other bits: mode 0600 gives 0, mode 0640 would give 0040.
    EXPECT_EQ(status.st_mode & 0077, 0u) << key;
  }
}

TEST_F(ProgramTest, ControlSocketRunsOperationsLineByLine) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Call(R"({"op": "account", "email": "a@example.test", "password": "pw"})")["ok"], true);
  // The same address a second time is refused.
  EXPECT_EQ(Call(R"({"op": "account", "email": "a@example.test", "password": "pw"})")["ok"], false);
  EXPECT_EQ(Call(R"({"op": "key", "key": "k1", "email": "a@example.test", "state": "revoked"})")["ok"], true);
  EXPECT_EQ(Call(R"({"op": "no_such_op"})")["ok"], false);
  // A line that does not parse still gets a reply, and the connection stays usable for the calls
  // below.
  EXPECT_EQ(Call("not json")["ok"], false);
  const Json::Value state = Call(R"({"op": "state"})");
  ASSERT_EQ(state["ok"], true);
  EXPECT_EQ(state["state"]["accounts"][0]["email"], "a@example.test");
  EXPECT_FALSE(state["state"]["accounts"][0].isMember("password_hash"));
  EXPECT_EQ(state["state"]["keys"][0]["state"], "revoked");
  // Nothing connected to the HTTPS port, so no event matches and the wait ends after its 50 ms
  // with a refusal.
  EXPECT_EQ(Call(R"({"op": "wait", "match": {"type": "https"}, "timeout_ms": 50})")["ok"], false);
  EXPECT_EQ(Call(R"({"op": "subscribe"})")["ok"], true);
}

// Each request has one member that is missing, of the wrong type or out of range, and the error
// has to name it. All run over one connection, so a request that ended the server or the
// connection would fail the ones after it.
TEST_F(ProgramTest, WrongTypedRequestsAreRefusedByNameAndTheServerLives) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op": "hello", "proto": "4"})", "\"proto\""},
      {R"({"op": "hello", "ping": [30]})", "\"ping\""},
      {R"({"op": "close_port", "index": "first"})", "\"index\""},
      {R"({"op": "refuse_login", "match": {}, "count": "two"})", "\"count\""},
      {R"({"op": "wait", "match": {}, "timeout_ms": "soon"})", "\"timeout_ms\""},
      {R"({"op": "wait", "match": {}, "since": -1})", "\"since\""},
      {R"({"op": "send", "nid": 5, "frame": {}})", "\"nid\""},
      {R"({"op": "banner", "banner": "text"})", "\"banner\""},
      {R"({"op": "rule", "match": {"cmd": "ping"}, "action": {"delay_ms": "500"}})", "\"delay_ms\""},
      {R"({"op": "rule", "match": {"cmd": "ping"}, "action": "drop"})", "action"},
      {R"({"op": "rule", "match": "ping", "action": {"drop": true}})", "\"match\""},
      {R"({"op": "account", "email": 5, "password": "pw"})", "\"email\""},
      {R"({"op": "account", "email": "b@example.test", "password": {"x": 1}})", "\"password\""},
      {R"({"op": "account", "password": "pw"})", "\"email\""},
      {R"({"op": "methods", "methods": "tcp"})", "\"methods\""},
      {R"({"op": "methods", "methods": ["tcp", 5]})", "\"methods\""},
      {R"({"op": "methods", "methods": ["tcp", "carrier pigeon"]})", "carrier pigeon"},
  };
  // Most expected names carry their quotes, so the error must hold the quoted member and not just
  // a similar word.
  for (const auto& [request, member] : cases) {
    SCOPED_TRACE(request);
    const Json::Value reply = Call(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].asString().find(member), std::string::npos) << reply["error"].asString();
  }
  // Nothing was made of the refused accounts, and the server still serves.
  const Json::Value state = Call(R"({"op": "state"})");
  ASSERT_EQ(state["ok"], true);
  EXPECT_EQ(state["state"]["accounts"].size(), 0u);
  // The counterparts of two refused requests: delay_ms as the number 500 instead of the text
  // "500", and a list of known methods.
  EXPECT_EQ(Call(R"({"op": "rule", "match": {"cmd": "ping"}, "action": {"delay_ms": 500}})")["ok"], true);
  EXPECT_EQ(Call(R"({"op": "methods", "methods": ["relay", "tcp"]})")["ok"], true);
}

// Here "rev" is the text "7" where a number belongs. The error must give the path down to the
// member, and the program must end with 1.
TEST_F(ProgramTest, AStateFileWithAWrongTypedMemberNamesItAndDoesNotStart) {
  const std::string ca = folder_ / "ca";
  ASSERT_EQ(RunProgram(ACCOUNT_SERVER_PROGRAM, {"--ca-dir", ca, "init-ca"}).exit_code, 0);
  const std::string state = folder_.Write(
      "state.json", R"({"version": 1, "accounts": [{"uid": "1", "email": "a@example.test", "rev": "7"}],
                      "keys": [], "nodes": [], "invitations": [], "counters": {"uid": 1}})");
  const auto run = RunProgram(ACCOUNT_SERVER_PROGRAM, {"--ca-dir", ca, "--state-file", state, "--bind", "127.0.0.1",
                                                       "--tls-ports", "0", "--https-port", "0", "--probe-port", "0",
                                                       "--relay-port", "0"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("accounts[0]: \"rev\""), std::string::npos) << run.output;
}

TEST_F(ProgramTest, ClientsThatLeaveDoNotKeepTheirThreads) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A full exchange makes sure the thread of the fixture's own connection runs before the two
  // baselines are taken.
  EXPECT_EQ(Call(R"({"op": "cursor"})")["ok"], true);
  const long before = ServerStatus("VmSize:");
  const long threads = ServerStatus("Threads:");
  for (int client = 0; client < 20; ++client) {
    const int handle = Connect();
    ASSERT_GE(handle, 0);
    const std::string line = "{\"op\": \"cursor\"}\n";
    ::send(handle, line.data(), line.size(), MSG_NOSIGNAL);
    char byte = 0;
    // Waiting for the whole reply proves that the server served this client before it leaves.
    while (::recv(handle, &byte, 1, 0) == 1 && byte != '\n') {
    }
    ::close(handle);
    // Its thread ends on its own; the next client's arrival joins it.
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return ServerStatus("Threads:") <= threads + 1; },
                                         std::chrono::seconds(5)));
  }
  // Twenty stacks of 8 MiB if none was joined; one or two may wait for the next client.
  EXPECT_LT(ServerStatus("VmSize:") - before, 40 * 1024);
}

}  // namespace
}  // namespace tarvo::AccountServer
