// Set-up time of a device connection between two nodes on loopback, from
// the connect call to both nodes holding the established link, beside a
// bare TLS connect with the same certificates on the same path: what the
// handshake, its checks and the connector's threads add.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/rounds/Rounds.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "common/PeerLink/testing/TestRelay.h"
#include "testing/ScopedMachineRoot.h"

namespace {

using namespace tarvo;
using PeerLink::Testing::PeerNode;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Json::Value Addresses(const std::string& address) {
  Json::Value list(Json::arrayValue);
  list.append(address);
  return list;
}

// One connection through the connectors, directly or through `relay`;
// 0 when it failed.
double ConnectorSetup(PeerNode& client, PeerNode& server, int round, PeerLink::Testing::TestRelay* relay) {
  const std::string id = std::to_string(1000 + round);
  if (!PeerLink::Testing::RegisterConnectionOnBoth(id, client, server)) return 0;
  const auto start = std::chrono::steady_clock::now();
  const bool started =
      relay ? client.connector->ConnectWithTCP(id, Addresses(relay->Address()), "9") &&
                  server.connector->ConnectWithTCP(id, Addresses(relay->Address()), "9")
            : client.connector->ConnectWithTCP(id, Addresses(server.Address()), "");
  PeerLink::Testing::Report at_client;
  PeerLink::Testing::Report at_server;
  if (!started || !client.delegate.WaitFor("connection", id, at_client) ||
      !server.delegate.WaitFor("connection", id, at_server)) {
    return 0;
  }
  const double elapsed = MillisecondsSince(start);
  at_client.transport->Terminate();
  at_server.transport->Terminate();
  return elapsed;
}

// The relay exchange of one side by hand; the socket, or -1.
int RelayedSocket(PeerLink::Testing::TestRelay& relay, int64_t node) {
  const int socket = Net::Testing::ConnectLoopback(std::stoi(relay.Address().substr(relay.Address().rfind(':') + 1)));
  const std::vector<uint8_t> request = PeerLink::EncodeRelayRequest({node, 0, 1});
  uint8_t reply[PeerLink::kRelayRecordSize];
  if (socket < 0 || ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
      ::recv(socket, reply, sizeof(reply), MSG_WAITALL) != ssize_t(sizeof(reply))) {
    if (socket >= 0) ::close(socket);
    return -1;
  }
  return socket;
}

// A bare TLS connect with the same contexts: TCP connect and both TLS
// handshakes, through the relay's exchange when one is given.
double BareTLSSetup(PeerNode& client, PeerNode& server, PeerLink::Testing::TestRelay* relay) {
  Net::Testing::LoopbackListener listener;
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<IO::Transport> accepted;
  std::thread accepting([&] {
    const int socket = relay ? RelayedSocket(*relay, 22) : listener.Accept();
    if (socket >= 0) accepted = Net::CreateSSLTransportWithSharedContext("server", socket, server.context, true);
  });
  if (relay) {
    // The relay gives the first comer the server's role.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (relay->RequestedNodes().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  }
  const int socket = relay ? RelayedSocket(*relay, 11) : Net::Testing::ConnectLoopback(listener.port());
  auto connected =
      socket >= 0 ? Net::CreateSSLTransportWithSharedContext("client", socket, client.context, false) : nullptr;
  accepting.join();
  const double elapsed = MillisecondsSince(start);
  if (!connected || !accepted) return 0;
  connected->Terminate();
  accepted->Terminate();
  return elapsed;
}

void Report(const char* what, const velmora::bench::Rounds& rounds) {
  velmora::bench::PrintRatio(what, rounds, 1, "ms", "at most 1.5 at the median");
  std::printf("  p99: %.2f ms, bare TLS %.2f ms\n", velmora::bench::Percentile(rounds.figures, 0.99),
              velmora::bench::Percentile(rounds.baselines, 0.99));
}

}  // namespace

// Usage: [--smoke]
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 3 : 100;
  velmora::test::ScopedMachineRoot machine;
  Net::Testing::TestCA ca;
  if (!ca.ok()) return 1;
  PeerLink::Testing::TrustOnly(ca);
  PeerNode client(ca, "11", 0x1000000AB);
  PeerNode server(ca, "22", 0x1000000CD);
  if (!client.Launch() || !server.Launch()) return 1;

  int direct_round = 0;
  const velmora::bench::Rounds direct = velmora::bench::Alternate(
      rounds, [&] { return ConnectorSetup(client, server, direct_round++, nullptr); },
      [&] { return BareTLSSetup(client, server, nullptr); });
  int relay_round = 0;
  const velmora::bench::Rounds relayed = velmora::bench::Alternate(
      rounds,
      [&] {
        PeerLink::Testing::TestRelay relay;
        return ConnectorSetup(client, server, rounds + relay_round++, &relay);
      },
      [&] {
        PeerLink::Testing::TestRelay relay;
        return BareTLSSetup(client, server, &relay);
      });
  std::printf("Device connection set-up on loopback beside a bare TLS connect (baseline), RSA 2048 node\n"
              "certificates, %d set-ups per path\n", rounds);
  Report("direct TCP", direct);
  Report("through the relay", relayed);
  return direct.Complete() && relayed.Complete() ? 0 : 1;
}
