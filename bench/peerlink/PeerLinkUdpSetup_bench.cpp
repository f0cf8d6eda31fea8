// Set-up time of a device connection over a punched UDP hole between two
// nodes behind NAT gateways (network namespaces on this machine), from both
// connect calls to both nodes holding the established link, beside a direct
// TCP set-up between the same connectors on loopback: what finding the
// endpoints, punching and the UDP-based transport add. Needs root; without
// it the program says so and ends with success.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/rounds/Rounds.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/Transport.h"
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

bool BothEstablished(PeerNode& first, PeerNode& second, const std::string& id) {
  Report at_first;
  Report at_second;
  if (!first.delegate.WaitFor("connection", id, at_first, std::chrono::seconds(40)) ||
      !second.delegate.WaitFor("connection", id, at_second, std::chrono::seconds(40))) {
    return false;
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
  if (!PeerLink::Testing::RegisterConnectionOnBoth(id, first, second)) return false;
  const auto start = std::chrono::steady_clock::now();
  bool prepared = true;
  nat.namespaces.RunIn("host1", [&] { prepared &= first.connector->PrepareUDP2(id, NatPair::kHost1, true); });
  nat.namespaces.RunIn("host2", [&] { prepared &= second.connector->PrepareUDP2(id, NatPair::kHost2, true); });
  Report bound1;
  Report bound2;
  if (!prepared || !first.delegate.WaitFor("udp", id, bound1) || !second.delegate.WaitFor("udp", id, bound2)) {
    return false;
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
  if (!started || !BothEstablished(first, second, id)) return false;
  total = MillisecondsSince(start);
  connect = MillisecondsSince(connecting);
  return true;
}

double TcpSetup(PeerNode& client, PeerNode& server, int round) {
  const std::string id = std::to_string(5000 + round);
  if (!PeerLink::Testing::RegisterConnectionOnBoth(id, client, server)) return 0;
  Json::Value addresses(Json::arrayValue);
  addresses.append(server.Address());
  const auto start = std::chrono::steady_clock::now();
  if (!client.connector->ConnectWithTCP(id, addresses, "") || !BothEstablished(client, server, id)) return 0;
  return MillisecondsSince(start);
}

}  // namespace

// Usage: [--smoke]
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  if (!Net::NATT::Testing::CanCreateNamespaces()) {
    std::printf("UDP set-up: skipped (needs root, ip and nft)\n");
    return 0;
  }
  const int rounds = smoke ? 1 : 20;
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
  int tcp_round = 0;
  const velmora::bench::Rounds udp = velmora::bench::Alternate(
      rounds,
      [&] {
        double total = 0;
        double connect = 0;
        if (!UdpSetup(nat, first, second, udp_round++, total, connect)) return 0.0;
        connects.push_back(connect);
        return total;
      },
      [&] { return TcpSetup(first, second, tcp_round++); });
  std::printf("Device connection set-up over a punched UDP hole between two NAT gateways (network namespaces),\n"
              "beside a direct TCP set-up on loopback (baseline), %d set-ups\n", rounds);
  velmora::bench::PrintRatio("UDP, endpoints found to both established", udp, 1, "ms",
                             "median under 1000 ms (absolute)");
  const velmora::bench::Spread spread = velmora::bench::SpreadOf(connects);
  std::printf("  of which from the connect calls on: median %.2f ms (%.2f .. %.2f); p99 of the whole %.2f ms\n",
              spread.median, spread.low, spread.high, velmora::bench::Percentile(udp.figures, 0.99));
  return udp.Complete() ? 0 : 1;
}
