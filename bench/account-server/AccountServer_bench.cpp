// Sign-ins per second and the fan-out of one device change ("inf_acc") to
// every node of an account, against the account server in a child process
// on loopback, with the server's memory per signed-in node. The baseline of
// the sign-ins is the bare TLS handshake with the same certificates. Then
// hostile nodes at each of the server's bounds (HostileBounds.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bench/account-server/BenchServer.h"
#include "bench/account-server/HostileBounds.h"
#include "common/JSON/Helpers.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/TempFolder.h"
#include "tools/account-server/CertificateAuthority.h"

namespace {

using namespace tarvo;
using namespace velmora::bench::account;

// Signs every node in, a few at once as the acceptor allows; the seconds it took.
double SignInAll(std::vector<std::unique_ptr<Node>>& nodes, int port, std::atomic<int>& failures) {
  Core::Semaphore answered;
  const auto start = std::chrono::steady_clock::now();
  constexpr size_t kInFlight = 16;
  size_t started = 0, done = 0;
  while (done < nodes.size()) {
    while (started < nodes.size() && started - done < kInFlight) {
      if (!SignIn(*nodes[started++], port, answered, failures)) ++done;
    }
    if (!answered.TimedWait(30000)) break;
    ++done;
  }
  return Seconds(start);
}

// Bare TLS handshakes with a node certificate, for the baseline.
double HandshakesPerSecond(const std::string& identity, const std::string& server_identity, int count) {
  auto client = SSL::CreateContext(identity, "");
  auto server = SSL::CreateContext(server_identity, "");
  const auto start = std::chrono::steady_clock::now();
  for (int index = 0; index < count; ++index) Net::Testing::MakeTransportPair(server, client);
  return count / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // "--nodes N" measures another number of nodes.
  const int nodes_count = argc > 2 && std::strcmp(argv[1], "--nodes") == 0 ? std::max(2, std::atoi(argv[2]))
                          : smoke                                            ? 2
                                                                             : 1000;
  const int fanout_rounds = smoke ? 1 : 10;
  velmora::test::TempFolder folder("account-bench");
  const std::string ca_dir = folder / "ca";
  std::filesystem::create_directories(folder / "spread");
  std::filesystem::create_directories(folder / "hostile");
  SSL::Initialize();
  // Both servers fork before any thread is made. The first keeps no events
  // (its figures are the server's own work); the second keeps them as tests
  // and demos do, for the hostile nodes.
  const pid_t child = StartServer(folder / "spread", ca_dir, [](AccountServer::ServerConfig& config) {
    config.event_history = 0;
  });
  const pid_t hostile_child = StartServer(folder / "hostile", ca_dir, nullptr);

  int status_code = 1;
  {
    Control control(folder / "spread/control");
    AccountServer::CertificateAuthority authority;
    std::string error;
    if (child < 0 || hostile_child < 0 || !control.ok() || !authority.Load(ca_dir, error)) {
      std::fprintf(stderr, "the server did not start\n");
    } else {
      SSL::TrustSettings trust = SSL::DefaultTrustSettings();
      const std::string root = authority.root_pem();
      trust.root_certificate = [root] { return root; };
      SSL::SetTrustSettings(trust);
      const int port = ServerPort(folder / "spread");

      std::string csr, key;
      SSL::GenerateCSR(2048, "bench-hid", "_", csr, key);
      const long resident_empty = ResidentKb(child);

      // Sign-ins of nodes in accounts of ten, the usual shape.
      std::vector<std::unique_ptr<Node>> spread = RegisterNodes(control, nodes_count, 10, "spread", csr, key);
      std::atomic<int> failures{0};
      const double spread_seconds = SignInAll(spread, port, failures);
      if (!smoke) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the online pushes settle
      const long resident_spread = ResidentKb(child);
      const double handshakes =
          HandshakesPerSecond(spread.front()->identity, authority.server_identity(), smoke ? 2 : 200);
      CloseAll(spread);

      // One account of every node: each sign-in is told to all of them.
      std::vector<std::unique_ptr<Node>> nodes = RegisterNodes(control, nodes_count, nodes_count, "one", csr, key);
      const double one_account_seconds = SignInAll(nodes, port, failures);

      // Fan-out: one node reports a device; every node of the account hears it.
      double fanout_total = 0;
      int fanout_complete = 0;
      Core::Semaphore reached;
      for (auto& node : nodes) node->first_push = &reached;
      for (int round = 0; round < fanout_rounds; ++round) {
        for (auto& node : nodes) node->pushes = 0;
        Json::Value report;
        report["cmd"] = "inf_nod";
        report["x_node"]["diff"] = true;
        report["x_node"]["node"]["devs"]["dev-" + std::to_string(round)]["st"] = "onl";
        report["x_node"]["node"]["devs"]["dev-" + std::to_string(round)]["info"]["name"] = "dongle";
        const auto sent = std::chrono::steady_clock::now();
        nodes[0]->connection->Send(report);
        int heard = 0;
        while (heard < nodes_count && reached.TimedWait(15000)) ++heard;
        if (heard == nodes_count) {
          fanout_total += Seconds(sent);
          ++fanout_complete;
        }
      }
      std::printf("Account server on loopback, %d nodes (server in its own process)\n", nodes_count);
      std::printf("  sign-ins, accounts of 10 nodes: %8.0f /s (TLS with client certificate, hello, login, answer) | "
                  "bare TLS handshakes, one at a time (baseline): %8.0f /s | ratio %.2f\n",
                  nodes_count / spread_seconds, handshakes, nodes_count / spread_seconds / handshakes);
      std::printf("  sign-ins, one account of %d:   %8.0f /s (each told to every node signed in before)\n",
                  nodes_count, nodes_count / one_account_seconds);
      std::printf("  failed sign-ins: %d\n", failures.load());
      std::printf("  inf_acc fan-out to %d nodes: %8.1f ms per device change (%d of %d rounds complete), %8.0f "
                  "pushes/s\n",
                  nodes_count, fanout_complete ? 1000 * fanout_total / fanout_complete : 0.0, fanout_complete,
                  fanout_rounds, fanout_complete ? nodes_count * fanout_complete / fanout_total : 0.0);
      std::printf("  server memory: %ld KiB with no node, %ld KiB with %d signed in (accounts of 10), %.1f KiB per "
                  "signed-in node\n",
                  resident_empty, resident_spread, nodes_count,
                  static_cast<double>(resident_spread - resident_empty) / nodes_count);
      CloseAll(nodes);
      const bool bounds_held = MeasureHostileBounds(folder / "hostile", hostile_child, csr, key, smoke);
      status_code = failures == 0 && fanout_complete == fanout_rounds && bounds_held ? 0 : 1;
    }
  }
  StopServer(child);
  StopServer(hostile_child);
  return status_code;
}
