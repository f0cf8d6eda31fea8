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
#include "testing/ScopedMachineRoot.h"
#include "tools/account-server/Relay.h"

namespace {

using namespace tarvo;
using PeerLink::Testing::Addresses;
using PeerLink::Testing::PeerNode;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The account server's relay, announcing each link between nodes 11 and 22
// as the server's orchestration would.
struct AnnouncingRelay {
  AnnouncingRelay() : relay(AccountServer::Relay::Create({}, nullptr)) {
    std::string error;
    started = relay->Start("127.0.0.1", 0, error);
  }
  ~AnnouncingRelay() { relay->Stop(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(relay->port()); }
  std::shared_ptr<AccountServer::Relay> relay;
  bool started = false;
};

// One connection through the connectors, directly or through `relay`;
// 0 when it failed.
double ConnectorSetup(PeerNode& client, PeerNode& server, int round, AnnouncingRelay* relay) {
  const std::string id = std::to_string(1000 + round);
  if (!PeerLink::Testing::RegisterConnectionOnBoth(id, client, server)) return 0;
  if (relay && !relay->relay->Expect(1000 + round, 11, 22)) return 0;
  const auto start = std::chrono::steady_clock::now();
  const bool started =
      relay ? client.connector->ConnectWithTCP(id, Addresses(relay->Address()), "1") &&
                  server.connector->ConnectWithTCP(id, Addresses(relay->Address()), "1")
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

// The relay exchange of one side by hand: the socket (-1 on failure) and
// whether the relay made this side the TLS server.
int RelayedSocket(AnnouncingRelay& relay, int64_t node, int64_t peer, int64_t link, bool& tls_server) {
  const int socket = Net::Testing::ConnectLoopback(relay.relay->port());
  const std::vector<uint8_t> request = PeerLink::EncodeRelayRequest({node, peer, link});
  uint8_t reply[PeerLink::kRelayRecordSize];
  if (socket < 0 || ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
      ::recv(socket, reply, sizeof(reply), MSG_WAITALL) != ssize_t(sizeof(reply)) ||
      PeerLink::DecodeRelayReply(reply).status != 0) {
    if (socket >= 0) ::close(socket);
    return -1;
  }
  tls_server = PeerLink::DecodeRelayReply(reply).master == 0;
  return socket;
}

// A bare TLS connect with the same contexts: TCP connect and both TLS
// handshakes, through the relay's exchange (link `link`) when one is given.
double BareTLSSetup(PeerNode& client, PeerNode& server, AnnouncingRelay* relay, int64_t link) {
  Net::Testing::LoopbackListener listener;
  if (relay && !relay->relay->Expect(link, 11, 22)) return 0;
  const auto start = std::chrono::steady_clock::now();
  // Through the relay, the side that arrived first is the TLS server.
  const auto side = [&](PeerNode& node, int64_t own, int64_t peer, bool direct_server) {
    bool tls_server = direct_server;
    const int socket = relay ? RelayedSocket(*relay, own, peer, link, tls_server)
                             : (direct_server ? listener.Accept() : Net::Testing::ConnectLoopback(listener.port()));
    return socket >= 0 ? Net::CreateSSLTransportWithSharedContext(tls_server ? "server" : "client", socket,
                                                                  node.context, tls_server)
                       : nullptr;
  };
  std::shared_ptr<IO::Transport> accepted;
  std::thread accepting([&] { accepted = side(server, 22, 11, true); });
  auto connected = side(client, 11, 22, false);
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
      [&] { return BareTLSSetup(client, server, nullptr, 0); });
  AnnouncingRelay relay;
  if (!relay.started) return 1;
  int relay_round = 0;
  int bare_round = 0;
  const velmora::bench::Rounds relayed = velmora::bench::Alternate(
      rounds, [&] { return ConnectorSetup(client, server, rounds + relay_round++, &relay); },
      [&] { return BareTLSSetup(client, server, &relay, 100000 + bare_round++); });
  std::printf("Device connection set-up on loopback beside a bare TLS connect (baseline), RSA 2048 node\n"
              "certificates, %d set-ups per path\n", rounds);
  Report("direct TCP", direct);
  Report("through the relay", relayed);
  return direct.Complete() && relayed.Complete() ? 0 : 1;
}
