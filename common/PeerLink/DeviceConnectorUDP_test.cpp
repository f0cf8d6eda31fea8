#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "common/Net/NATT/UDPHolePuncher.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/Tools.h"
#include "common/Net/Transport.h"
#include "common/Net/udt/UDTTransport.h"
#include "common/PeerLink/testing/NatPair.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::PeerLink {
namespace {

using Net::NATT::IPv4;
using Testing::PeerNode;
using Testing::Report;

const IPv4 kHost1 = Testing::NatPair::kHost1;
const IPv4 kHost2 = Testing::NatPair::kHost2;

// Two launched nodes on this machine and the NAT topology they use.
struct NatNodes {
  explicit NatNodes(ConnectorLimits limits = {}) : first(ca, "11", 0x11, limits), second(ca, "22", 0x22, limits) {}

  bool Build() {
    velmora::test::LogCapture::Get().Clear();
    return nat.Build() && first.Launch() && second.Launch();
  }

  // The first node's connection `id` to the second, its UDP endpoint
  // prepared inside its network and reported in `bound`.
  void PrepareFirst(const std::string& id, Report& bound) {
    ASSERT_TRUE(first.connector->RegisterConnection(id, Testing::ConnectionMessage(id, first, second, first)));
    ASSERT_TRUE(nat.namespaces.RunIn("host1", [&] { EXPECT_TRUE(first.connector->PrepareUDP2(id, kHost1, true)); }));
    ASSERT_TRUE(first.delegate.WaitFor("udp", id, bound));
  }

  // Each node prepares `id` inside its own network (the workers it starts
  // stay there) and punches towards the endpoint the other reported, which
  // `bound` receives.
  void Punch(const std::string& id, Report (&bound)[2]) {
    Net::NATT::Testing::NetNamespaces& namespaces = nat.namespaces;
    ASSERT_TRUE(namespaces.RunIn("host1", [&] { EXPECT_TRUE(first.connector->PrepareUDP2(id, kHost1, true)); }));
    ASSERT_TRUE(namespaces.RunIn("host2", [&] { EXPECT_TRUE(second.connector->PrepareUDP2(id, kHost2, true)); }));
    ASSERT_TRUE(first.delegate.WaitFor("udp", id, bound[0]));
    ASSERT_TRUE(second.delegate.WaitFor("udp", id, bound[1]));
    const auto connect = [&](PeerNode& node, const Report& peer) {
      EXPECT_TRUE(node.connector->ConnectWithUDP(id, IPv4::from_string(peer.parameters["address"].asString()),
                                                 static_cast<uint16_t>(peer.parameters["port"].asUInt())));
    };
    std::thread side2([&] { namespaces.RunIn("host2", [&] { connect(second, bound[0]); }); });
    ASSERT_TRUE(namespaces.RunIn("host1", [&] { connect(first, bound[1]); }));
    side2.join();
  }

  velmora::test::ScopedMachineRoot machine;
  Testing::NatPair nat;
  Net::Testing::TestCA ca;
  PeerNode first;
  PeerNode second;
};

// Two nodes behind their own port-keeping NAT gateways link through a
// punched UDP hole; the link carries no TLS, only the handshake.
TEST(DeviceConnectorUDPTest, NodesBehindTwoGatewaysLinkThroughAPunchedHole) {
  if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
  NatNodes nodes;
  ASSERT_TRUE(nodes.Build());
  PeerNode& first = nodes.first;
  PeerNode& second = nodes.second;
  ASSERT_TRUE(Testing::RegisterConnectionOnBoth("701", first, second));
  Report bound[2];
  nodes.Punch("701", bound);
  if (HasFatalFailure()) return;
  EXPECT_EQ("100.64.0.11", bound[0].parameters["address"].asString());
  EXPECT_TRUE(bound[0].parameters["is_connection"].asBool());
  EXPECT_FALSE(first.connector->PrepareUDP2("701", kHost1, true));  // one puncher per ticket

  Report at_first;
  Report at_second;
  ASSERT_TRUE(first.delegate.WaitFor("connection", "701", at_first, std::chrono::seconds(40)));
  ASSERT_TRUE(second.delegate.WaitFor("connection", "701", at_second, std::chrono::seconds(40)));
  EXPECT_TRUE(Testing::CarriesFramedPacket(at_first.transport, at_second.transport, R"({"over":"udp"})"));
  EXPECT_TRUE(Testing::CarriesFramedPacket(at_second.transport, at_first.transport, R"({"back":"udp"})"));
  // Both sent first; neither answered with a second handshake.
  EXPECT_EQ(2u, velmora::test::LogCapture::Get().Count("Sending handshake"));
  at_first.transport->Terminate();
  at_second.transport->Terminate();
}

// Nodes that offer a cipher sign their handshakes with the connection's
// key: with the same key the link is made and the offer agreed; a handshake
// signed with another key (all else right, as one copied from the path
// would be) is refused on both sides, and nothing is established.
TEST(DeviceConnectorUDPTest, KeyedHandshakesAreCheckedOverTheHole) {
  if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
  ConnectorLimits limits;
  limits.connection_offers["cipher"] = "aes-256-gcm";
  const struct {
    const char* name;
    const char* second_key;
    bool linked;
  } cases[] = {{"same key", "MDEyMzQ1Njc4OWFiY2RlZg==", true}, {"another key", "ZmVkY2JhOTg3NjU0MzIxMA==", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatNodes nodes(limits);
    ASSERT_TRUE(nodes.Build());
    Json::Value at_first = Testing::ConnectionMessage("703", nodes.first, nodes.second, nodes.first);
    at_first["symmetric_key"] = "MDEyMzQ1Njc4OWFiY2RlZg==";
    Json::Value at_second = Testing::ConnectionMessage("703", nodes.first, nodes.second, nodes.second);
    at_second["symmetric_key"] = c.second_key;
    ASSERT_TRUE(nodes.first.connector->RegisterConnection("703", at_first));
    ASSERT_TRUE(nodes.second.connector->RegisterConnection("703", at_second));
    Report bound[2];
    nodes.Punch("703", bound);
    if (HasFatalFailure()) return;
    // Both reports before either link ends: the end of one side's link
    // fails the other's ticket while its handshake is still on the way.
    Report reports[2];
    PeerNode* both[] = {&nodes.first, &nodes.second};
    for (int side = 0; side < 2; ++side) {
      ASSERT_TRUE(both[side]->delegate.WaitFor(c.linked ? "connection" : "connection_failed", "703", reports[side],
                                               std::chrono::seconds(40)));
      EXPECT_EQ(c.linked ? "aes-256-gcm" : "", reports[side].parameters["cipher"].asString());
    }
    for (Report& report : reports) {
      if (report.transport) report.transport->Terminate();
    }
    EXPECT_EQ(!c.linked, velmora::test::LogCapture::Get().Contains("", "Handshake not made with the connection's key"));
  }
}

// Cancelled while punching towards a peer that never answers: reported
// once, and the ticket's UDP session is gone with it.
TEST(DeviceConnectorUDPTest, CancelDuringHolePunching) {
  if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
  NatNodes nodes;
  ASSERT_TRUE(nodes.Build());
  Net::NATT::Testing::NetNamespaces& namespaces = nodes.nat.namespaces;
  PeerNode& first = nodes.first;
  Report bound;
  ASSERT_NO_FATAL_FAILURE(nodes.PrepareFirst("702", bound));
  // The other gateway's address, where nobody answers.
  ASSERT_TRUE(namespaces.RunIn("host1", [&] {
    EXPECT_TRUE(first.connector->ConnectWithUDP("702", IPv4::from_string("100.64.0.12"), 4000));
  }));
  EXPECT_TRUE(first.connector->Cancel("702"));
  Report cancelled;
  ASSERT_TRUE(first.delegate.WaitFor("connection_failed", "702", cancelled));
  EXPECT_EQ(0, cancelled.error);
  EXPECT_FALSE(first.connector->ConnectWithUDP("702", IPv4::from_string("100.64.0.12"), 4000))
      << "the session went with the ticket";
  // The puncher's own failure, which would bind again and report a new
  // endpoint, does not come: the puncher was shut down.
  EXPECT_TRUE(velmora::test::LogCapture::Get().Contains("", "Canceling udp connection #702"));
  first.delegate.Drain();
  size_t udp_reports = 0;
  size_t failures = 0;
  for (const Report& report : first.delegate.Reports()) {
    udp_reports += report.kind == "udp";
    failures += report.kind == "connection_failed";
  }
  EXPECT_EQ(1u, udp_reports);
  EXPECT_EQ(1u, failures);
}

// The account server asks for a second punch of one ticket while the first
// still runs: the second is refused at once, where it waited for the first
// under the lock the first one's completion takes, and the session loop
// that asked with it; the first goes on and is cancelled as usual.
TEST(DeviceConnectorUDPTest, ASecondPunchWhileTheFirstRunsIsRefused) {
  if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
  NatNodes nodes;
  ASSERT_TRUE(nodes.Build());
  Net::NATT::Testing::NetNamespaces& namespaces = nodes.nat.namespaces;
  PeerNode& first = nodes.first;
  Report bound;
  ASSERT_NO_FATAL_FAILURE(nodes.PrepareFirst("703", bound));
  // The other gateway's address, where nobody answers.
  const IPv4 nobody = IPv4::from_string("100.64.0.12");
  ASSERT_TRUE(namespaces.RunIn("host1", [&] { EXPECT_TRUE(first.connector->ConnectWithUDP("703", nobody, 4000)); }));
  auto second = std::make_shared<std::promise<bool>>();
  std::future<bool> refused = second->get_future();
  std::thread asking([&, second] { second->set_value(first.connector->ConnectWithUDP("703", nobody, 4001)); });
  if (refused.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The connector's lock is held for good: nothing of this test can end,
    // and no destructor will remove its namespaces but this call.
    std::fprintf(stderr, "the second punch waited for the first under the connector's lock\n");
    namespaces.~NetNamespaces();
    std::_Exit(1);
  }
  asking.join();
  EXPECT_FALSE(refused.get());
  EXPECT_TRUE(velmora::test::LogCapture::Get().Contains("", "UDP #703 punches already"));
  EXPECT_TRUE(first.connector->Cancel("703"));
  Report cancelled;
  ASSERT_TRUE(first.delegate.WaitFor("connection_failed", "703", cancelled));
  EXPECT_EQ(0, cancelled.error);
}

// A peer that answers the punch and never opens the UDT stream (one that
// means to stall the node, or one that died right after its punch): the
// node's UDT set-up waits for it up to its limit, and the cancel of that
// very attempt, which the session runs on its loop, does not wait with it.
TEST(DeviceConnectorUDPTest, CancelWhileThePunchedPeerNeverOpensItsStream) {
  if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
  NatNodes nodes;
  ASSERT_TRUE(nodes.Build());
  Net::NATT::Testing::NetNamespaces& namespaces = nodes.nat.namespaces;
  PeerNode& first = nodes.first;
  Report bound;
  ASSERT_NO_FATAL_FAILURE(nodes.PrepareFirst("704", bound));

  // The peer is a bare puncher in the other network, which keeps the socket.
  std::shared_ptr<Net::NATT::UDPHolePuncher> peer;
  IPv4 peer_address;
  uint16_t peer_port = 0;
  ASSERT_TRUE(namespaces.RunIn("host2", [&] {
    peer = Net::NATT::UDPHolePuncher::Create(kHost2, 0);
    ASSERT_TRUE(peer && peer->Bind(peer_address, peer_port));
  }));
  ASSERT_TRUE(peer);
  // The worker may outlive a test that stopped early.
  auto punched = std::make_shared<std::promise<int>>();
  std::future<int> punch = punched->get_future();
  std::thread side2([&] {
    namespaces.RunIn("host2", [&] {
      peer->Launch(bound.parameters["address"].asString(), std::to_string(bound.parameters["port"].asUInt()),
                   [punched](int socket, const std::string&) { punched->set_value(socket); });
    });
  });
  ASSERT_TRUE(namespaces.RunIn("host1", [&] {
    EXPECT_TRUE(first.connector->ConnectWithUDP("704", peer_address, peer_port));
  }));
  side2.join();
  ASSERT_EQ(std::future_status::ready, punch.wait_for(std::chrono::seconds(20)));
  const int peer_socket = punch.get();
  ASSERT_NE(Net::Tools::kNoSocket, peer_socket) << "the punch failed";
  ASSERT_TRUE(velmora::test::LogCapture::Get().WaitForCount("Waiting for UDT's incomming connection", 1,
                                                            std::chrono::seconds(20)));

  // Well within the UDT set-up's 30 s wait for its Master.
  auto cancel = std::async(std::launch::async, [&] { return first.connector->Cancel("704"); });
  EXPECT_EQ(std::future_status::ready, cancel.wait_for(std::chrono::seconds(10)))
      << "the cancel waited for the UDT set-up";
  EXPECT_TRUE(cancel.get());
  Report cancelled;
  ASSERT_TRUE(first.delegate.WaitFor("connection_failed", "704", cancelled));
  EXPECT_EQ(0, cancelled.error);

  // The peer opens its stream at last, which ends the set-up: the node finds
  // the attempt cancelled and drops the link.
  const Net::UDTEndpoint peer_end{htonl(peer_address.to_uint()), peer_port};
  const Net::UDTEndpoint node_end{htonl(IPv4::from_string(bound.parameters["address"].asString()).to_uint()),
                                  static_cast<uint16_t>(bound.parameters["port"].asUInt())};
  const auto late = Net::CreateUDTTransportWithLimits(peer_socket, peer_end, node_end, {});
  if (late) {
    EXPECT_TRUE(velmora::test::LogCapture::Get().WaitForCount("No channel/connection with ID #704", 1,
                                                              std::chrono::seconds(20)));
    late->Terminate();
  } else {
    ::close(peer_socket);
  }
}

TEST(DeviceConnectorUDPTest, ConnectingWithoutPreparingFails) {
  velmora::test::ScopedMachineRoot machine;
  Net::Testing::TestCA ca;
  PeerNode node(ca, "11", 0x11);
  EXPECT_FALSE(node.connector->ConnectWithUDP("701", IPv4::from_string("100.64.0.12"), 4000));
}

}  // namespace
}  // namespace tarvo::PeerLink
