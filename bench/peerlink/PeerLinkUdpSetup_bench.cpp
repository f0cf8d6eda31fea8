// Set-up time of a device connection over a punched UDP hole between two
// nodes behind NAT gateways (network namespaces on this machine), from both
// ends' preparation to both nodes holding the established link, beside the
// bare connect on the same path: both endpoint probes, the punch and the UDT
// connect on the punched sockets, without the connectors (the UDP path
// carries no TLS of its own; this is its bare transport set-up). What the
// connectors add: their tickets, threads and the handshake. Needs root;
// without it the program says so and ends with success.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "bench/rounds/Rounds.h"
#include "common/Net/NATT/UDPHolePuncher.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/Tools.h"
#include "common/Net/Transport.h"
#include "common/Net/udt/UDTTransport.h"
#include "common/PeerLink/testing/NatPair.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "testing/ScopedMachineRoot.h"

namespace {

using namespace tarvo;
using PeerLink::Testing::NatPair;
using PeerLink::Testing::PeerNode;
using PeerLink::Testing::Report;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Says why set-up `id` stopped; false, for the caller to return.
bool SetUpFailed(const std::string& id, const std::string& why) {
  std::fprintf(stderr, "set-up %s: %s\n", id.c_str(), why.c_str());
  return false;
}

bool BothEstablished(PeerNode& first, PeerNode& second, const std::string& id) {
  Report at_first;
  Report at_second;
  for (auto [node, report] : {std::pair{&first, &at_first}, std::pair{&second, &at_second}}) {
    if (!node->delegate.WaitFor("connection", id, *report, std::chrono::seconds(40))) {
      std::string heard;
      for (const Report& other : node->delegate.Reports()) {
        if (other.id == id) heard += " " + other.kind + " (error " + std::to_string(other.error) + ")";
      }
      return SetUpFailed(id, std::string(node == &first ? "host1" : "host2") +
                                 " was not established within 40 s; it heard:" + (heard.empty() ? " nothing" : heard));
    }
  }
  at_first.transport->Terminate();
  at_second.transport->Terminate();
  return true;
}

// One link through punched holes; the time from preparing both ends (the
// endpoint discovery included) to both established in `total`, from the
// connect calls on in `connect`. False when it failed.
bool UdpSetup(NatPair& nat, PeerNode& first, PeerNode& second, int round, double& total, double& connect) {
  const std::string id = std::to_string(2000 + round);
  if (!PeerLink::Testing::RegisterConnectionOnBoth(id, first, second)) {
    return SetUpFailed(id, "the connection was not registered on both nodes");
  }
  const auto start = std::chrono::steady_clock::now();
  bool prepared = true;
  nat.namespaces.RunIn("host1", [&] { prepared &= first.connector->PrepareUDP2(id, NatPair::kHost1, true); });
  nat.namespaces.RunIn("host2", [&] { prepared &= second.connector->PrepareUDP2(id, NatPair::kHost2, true); });
  Report bound1;
  Report bound2;
  if (!prepared || !first.delegate.WaitFor("udp", id, bound1) || !second.delegate.WaitFor("udp", id, bound2)) {
    return SetUpFailed(id, prepared ? "an end found no endpoint (no \"udp\" report within 20 s)"
                                    : "an end found no endpoint (its preparation was refused)");
  }
  const auto connecting = std::chrono::steady_clock::now();
  auto endpoint = [](const Report& bound) {
    return std::make_pair(Net::NATT::IPv4::from_string(bound.parameters["address"].asString()),
                          static_cast<uint16_t>(bound.parameters["port"].asUInt()));
  };
  bool started = true;
  std::thread side2([&] {
    nat.namespaces.RunIn("host2", [&] {
      const auto [address, port] = endpoint(bound1);
      started &= second.connector->ConnectWithUDP(id, address, port);
    });
  });
  nat.namespaces.RunIn("host1", [&] {
    const auto [address, port] = endpoint(bound2);
    started &= first.connector->ConnectWithUDP(id, address, port);
  });
  side2.join();
  if (!started) return SetUpFailed(id, "a connect call was refused");
  if (!BothEstablished(first, second, id)) return false;
  total = MillisecondsSince(start);
  connect = MillisecondsSince(connecting);
  return true;
}

// One end of a bare set-up: its puncher, the endpoint it bound, and the
// transport its punch ended in.
struct BareEnd {
  BareEnd(const char* host_name, const Net::NATT::IPv4& local_address) : host(host_name), local(local_address) {}

  const char* host;
  Net::NATT::IPv4 local;
  std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
  Net::NATT::IPv4 address;
  uint16_t port = 0;
  std::shared_ptr<IO::Transport> transport;
  std::promise<void> done;
};

// The bare transport set-up on the same path, as the connectors do it (the
// UDT connect on the punch's worker thread); 0 when it failed.
double BareUdpSetup(NatPair& nat) {
  BareEnd ends[2] = {{"host1", NatPair::kHost1}, {"host2", NatPair::kHost2}};
  const auto start = std::chrono::steady_clock::now();
  for (BareEnd& end : ends) {
    nat.namespaces.RunIn(end.host, [&] {
      end.puncher = Net::NATT::UDPHolePuncher::Create(end.local, 0);
      if (end.puncher && !end.puncher->Bind(end.address, end.port)) end.puncher.reset();
    });
    if (!end.puncher) {
      std::fprintf(stderr, "bare set-up: %s found no endpoint (probe or bind failed)\n", end.host);
      return 0;
    }
  }
  for (int side = 0; side < 2; ++side) {
    BareEnd& end = ends[side];
    const BareEnd& peer = ends[1 - side];
    nat.namespaces.RunIn(end.host, [&] {
      end.puncher->Launch(peer.address.to_string(), std::to_string(peer.port),
                          [&end, &peer](int socket, const std::string&) {
                            if (socket != Net::Tools::kNoSocket) {
                              end.transport = IO::CreateUDTTransport(socket, htonl(end.address.to_uint()), end.port,
                                                                     htonl(peer.address.to_uint()), peer.port);
                              if (!end.transport) ::close(socket);
                            }
                            end.done.set_value();
                          });
    });
  }
  bool connected = true;
  for (BareEnd& end : ends) {
    if (end.done.get_future().wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      std::fprintf(stderr, "bare set-up: %s's punch did not end in time\n", end.host);
      connected = false;
    } else if (!end.transport) {
      std::fprintf(stderr, "bare set-up: %s's punch or UDT connect failed\n", end.host);
      connected = false;
    }
  }
  const double elapsed = MillisecondsSince(start);
  for (BareEnd& end : ends) {
    end.puncher->Shutdown();
    if (end.transport) end.transport->Terminate();
  }
  return connected ? elapsed : 0;
}

}  // namespace

// Usage: [--smoke]
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  if (!Net::NATT::Testing::CanCreateNamespaces()) {
    std::printf("UDP set-up: skipped (needs root, ip and nft)\n");
    return 0;
  }
  const int rounds = smoke ? 1 : 100;
  velmora::test::ScopedMachineRoot machine;
  NatPair nat;
  if (!nat.Build()) return 1;
  Net::Testing::TestCA ca;
  if (!ca.ok()) return 1;
  PeerLink::Testing::TrustOnly(ca);
  PeerNode first(ca, "11", 0x11);
  PeerNode second(ca, "22", 0x22);
  if (!first.Launch() || !second.Launch()) return 1;

  std::vector<double> connects;
  int udp_round = 0;
  const velmora::bench::Rounds udp = velmora::bench::Alternate(
      rounds,
      [&] {
        double total = 0;
        double connect = 0;
        if (!UdpSetup(nat, first, second, udp_round++, total, connect)) return 0.0;
        connects.push_back(connect);
        return total;
      },
      [&] { return BareUdpSetup(nat); });
  std::printf("Device connection set-up over a punched UDP hole between two NAT gateways (network namespaces),\n"
              "beside the bare probe, punch and UDT connect on the same path (baseline), %d set-ups\n", rounds);
  velmora::bench::PrintRatio("UDP, endpoints found to both established", udp, 1, "ms",
                             "median under 1000 ms (absolute)");
  const velmora::bench::Spread spread = velmora::bench::SpreadOf(connects);
  std::printf("  of which from the connect calls on: median %.2f ms (%.2f .. %.2f)\n", spread.median, spread.low,
              spread.high);
  std::printf("  p99: %.2f ms, bare %.2f ms\n", velmora::bench::Percentile(udp.figures, 0.99),
              velmora::bench::Percentile(udp.baselines, 0.99));
  return udp.Complete() ? 0 : 1;
}
