// What one stranger (a node of another account, its certificate from the
// same root) costs a pair of nodes while it floods both their listeners:
// silent TCP connections, TLS links that never send their handshake, and
// handshakes naming the pair's own connections. The stranger is a process
// of its own, so the figures are the nodes' alone: the process's threads
// and resident memory while the flood is held, beside the same nodes idle,
// and the set-up time of the pair's connection while the stranger sprays,
// beside the same set-up in quiet rounds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/TestCA.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "common/PeerLink/testing/ScriptedLink.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/ProcessFigures.h"

namespace {

using namespace tarvo;
using PeerLink::Testing::Addresses;
using PeerLink::Testing::PeerNode;
using PeerLink::Testing::ScriptedLink;
using velmora::test::ResidentKiB;
using velmora::test::ThreadCount;

constexpr int kSilent = 16;

// The stranger's side, in the child, forked before the nodes start any
// thread. It reads the nodes' two ports, then takes one command byte at a
// time. 'h': hold `waiting` TLS links and the silent connections on each
// port, then answer 'r'; 's': spray handshakes naming the pair's
// connections until the next command; 'q': close everything, answer 'r';
// 'x': end.
[[noreturn]] void Stranger(const std::string& identity, int commands, int answers, int waiting) {
  int ports[2] = {0, 0};
  if (::read(commands, ports, sizeof(ports)) != static_cast<ssize_t>(sizeof(ports))) ::_exit(1);
  SSL::ContextPtr context = SSL::CreateContext(identity, "");
  std::vector<std::unique_ptr<ScriptedLink>> held;
  bool spraying = false;
  for (int round = 0;; ++round) {
    char command = 0;
    if (spraying) {
      // Spray until a command waits, at most a few thousand handshakes.
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(commands, &ready);
      timeval none{0, 0};
      if (round < 5000 && ::select(commands + 1, &ready, nullptr, nullptr, &none) == 0) {
        ScriptedLink link(ports[round % 2], context, "127.0.0.2");
        const std::string id = std::to_string(1000 + round % 40);
        link.Send(PeerLink::MakePacket(PeerLink::kHandshakePacket,
                                       R"({"cid":")" + id + R"(","devid":"USB/VID_1234&PID_5678&REV_0100","nid":"11",)"
                                       R"("nid_client":"11","nid_server":"22","phase":"1","restore":false,"zip":"lz4"})"));
        continue;
      }
    }
    if (::read(commands, &command, 1) != 1 || command == 'x') ::_exit(0);
    spraying = command == 's';
    if (command == 'h') {
      for (int port : ports) {
        for (int i = 0; i < kSilent; ++i) held.push_back(std::make_unique<ScriptedLink>(port, nullptr));
        for (int i = 0; i < waiting; ++i) held.push_back(std::make_unique<ScriptedLink>(port, context));
      }
    } else if (command == 'q') {
      held.clear();
    }
    if (command == 'h' || command == 'q') {
      const char done = 'r';
      if (::write(answers, &done, 1) != 1) ::_exit(1);
    }
  }
}

struct StrangerProcess {
  bool Tell(char command, bool answered) {
    if (::write(commands, &command, 1) != 1) return false;
    char answer = 0;
    return !answered || (::read(answers, &answer, 1) == 1 && answer == 'r');
  }
  pid_t pid = -1;
  int commands = -1;
  int answers = -1;
};

// One connection `id` from `client` to `server`'s listener: its set-up in
// milliseconds, 0 when it failed.
double Connect(PeerNode& client, PeerNode& server, const std::string& id) {
  if (!PeerLink::Testing::RegisterConnectionOnBoth(id, client, server)) return 0;
  const auto start = std::chrono::steady_clock::now();
  PeerLink::Testing::Report at_client;
  PeerLink::Testing::Report at_server;
  if (!client.connector->ConnectWithTCP(id, Addresses(server.Address()), "") ||
      !client.delegate.WaitFor("connection", id, at_client) || !server.delegate.WaitFor("connection", id, at_server)) {
    return 0;
  }
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  at_client.transport->Terminate();
  at_server.transport->Terminate();
  return elapsed;
}

}  // namespace

// Usage: [--smoke | TLS links the stranger opens on each node (200)]
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 2 : 20;
  const int waiting = smoke ? 20 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 200);
  velmora::test::ScopedMachineRoot machine;
  Net::Testing::TestCA ca;
  if (!ca.ok()) return 1;
  PeerLink::Testing::TrustOnly(ca);
  const std::string stranger_identity = ca.Issue("node 33", 0x33).identity;
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  StrangerProcess stranger{::fork(), to_child[1], from_child[0]};
  if (stranger.pid < 0) return 1;
  if (stranger.pid == 0) Stranger(stranger_identity, to_child[0], from_child[1], waiting);

  PeerNode client(ca, "11", 0x1000000AB);
  PeerNode server(ca, "22", 0x1000000CD);
  const int ports[2] = {client.Launch() ? client.port : 0, server.Launch() ? server.port : 0};
  if (ports[0] == 0 || ports[1] == 0 || ::write(stranger.commands, ports, sizeof(ports)) != sizeof(ports)) return 1;

  const size_t threads_idle = ThreadCount();
  const size_t memory_idle = ResidentKiB();
  bool ok = stranger.Tell('h', true);
  const size_t threads_held = ThreadCount();
  const size_t memory_held = ResidentKiB();
  ok = ok && stranger.Tell('q', true);
  std::printf("threads: %zu idle, %zu while the stranger holds %d silent connections and %d TLS links on each node\n",
              threads_idle, threads_held, kSilent, waiting);
  std::printf("resident: %zu KiB idle, %zu KiB while held (+%zu KiB)\n", memory_idle, memory_held,
              memory_held > memory_idle ? memory_held - memory_idle : 0);

  int round = 0;
  const velmora::bench::Rounds setups = velmora::bench::Alternate(
      rounds,
      [&] {
        if (!stranger.Tell('s', false)) return 0.0;
        const double elapsed = Connect(client, server, std::to_string(1000 + round++));
        stranger.Tell('q', true);
        return elapsed;
      },
      [&] { return Connect(client, server, std::to_string(1000 + round++)); });
  velmora::bench::PrintRatio("connection set-up while the stranger sprays, against quiet", setups, 1, "ms",
                             "every set-up succeeds");
  stranger.Tell('x', false);
  int status = 0;
  ::waitpid(stranger.pid, &status, 0);
  return ok && setups.Complete() ? 0 : 1;
}
