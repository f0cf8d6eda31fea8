// Threads of the service with the most local clients it allows: the service
// program runs in console mode in a child process on a machine root of its
// own, with a node identity, and desktop clients connect one after the other
// until it refuses one. Its threads are counted idle, with every client
// allowed, and after a burst of clients past the bound. The goal: two
// threads per client (its link's), and nothing more for a refused one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Control/ServiceLink.h"
#include "common/Core/Config/Config.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

int ThreadsOf(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

// One desktop client, signed in as the node: admitted when the service sent
// it anything (its status) within a few seconds.
std::shared_ptr<JSON::Connection> Connect() {
  std::shared_ptr<JSON::Connection> client =
      Control::ConnectToService("bench", [](Control::LinkStep, const std::string&) {});
  if (!client) return nullptr;
  auto greeted = std::make_shared<Core::Semaphore>();
  client->Launch([greeted](const std::string&, const std::string&, const Json::Value&) { greeted->Post(); },
                 [](const boost::system::error_code&) {}, nullptr);
  if (greeted->TimedWait(5000)) return client;
  client->Close();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // The most clients tried: well past any bound the service should have.
  const int tries = smoke ? 4 : 64;
  velmora::test::ScopedMachineRoot machine;
  Net::Testing::TestCA ca;
  if (!ca.ok()) {
    std::fprintf(stderr, "no test authority\n");
    return 1;
  }
  std::filesystem::create_directories(machine.path() + "/ssl");
  std::filesystem::copy_file(ca.root_path(), machine.path() + "/ssl/root.pem");
  const Net::Testing::TestCA::Issued issued = ca.Issue("node", 77);
  std::shared_ptr<Settings::User> user = Settings::User::Get("system", "");
  user->SetEmail("bench@test");
  user->SetIdent(Net::Testing::ReadFile(issued.certificate_path) + ca.RootPem() +
                Net::Testing::ReadFile(issued.key_path));
  user->Save();
  const int port = Net::Testing::FreeLoopbackPort();
  Core::Config::SetUtf8("gui_port", std::to_string(port));

  // The child never sees the parent's threads: fork before any is made
  // (the authority and the settings above run programs and make none).
  const pid_t service = ::fork();
  if (service == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(VELMORA_PROGRAM, VELMORA_PROGRAM, "console", static_cast<char*>(nullptr));
    _exit(127);
  }
  SSL::Initialize();
  const bool listening = velmora::test::WaitUntil(
      [port] {
        const int probe = Net::Testing::ConnectLoopback(port);
        if (probe >= 0) ::close(probe);
        return probe >= 0;
      },
      60s);
  std::this_thread::sleep_for(2s);  // the session's start settles
  const int idle = ThreadsOf(service);

  std::vector<std::shared_ptr<JSON::Connection>> clients;
  int refused = 0;
  int with_all = 0;
  for (int index = 0; listening && index < tries; ++index) {
    if (std::shared_ptr<JSON::Connection> client = Connect()) {
      clients.push_back(client);
      continue;
    }
    if (refused++ == 0) with_all = ThreadsOf(service);
  }
  if (refused == 0) with_all = ThreadsOf(service);
  std::this_thread::sleep_for(1s);  // the refused ones' set-up threads end
  const int after_refusals = ThreadsOf(service);
  const int allowed = static_cast<int>(clients.size());
  for (const std::shared_ptr<JSON::Connection>& client : clients) client->Close();
  // The places come back once the clients have left.
  std::shared_ptr<JSON::Connection> returning;
  velmora::test::WaitUntil([&returning] { return (returning = Connect()) != nullptr; }, 10s);
  if (returning) returning->Close();

  ::kill(service, SIGTERM);
  int status = 0;
  ::waitpid(service, &status, 0);
  SSL::Uninitialize();
  if (!listening || allowed == 0 || !returning) {
    std::fprintf(stderr, "the service did not take clients (or none after the first had left)\n");
    return 1;
  }
  std::printf("Service threads with local desktop clients (console mode, signed-in node)\n");
  std::printf("  idle: %d threads\n", idle);
  std::printf("  %d clients allowed (%d of %d refused): %d threads, %.2f per client (goal: 2, the link's)\n",
              allowed, refused, tries, with_all, static_cast<double>(with_all - idle) / allowed);
  std::printf("  after %d refused clients: %d threads (goal: as many as with the clients allowed)\n", refused,
              after_refusals);
  return 0;
}
