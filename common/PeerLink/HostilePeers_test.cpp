#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/JsonText/JsonText.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TricklingPeer.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "common/PeerLink/Ticket.h"
#include "common/PeerLink/testing/PeerLinkTest.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "common/PeerLink/testing/ScriptedLink.h"
#include "common/PeerLink/testing/TestRelay.h"
#include "testing/LogCapture.h"
#include "testing/ProcessFigures.h"

// Nodes of other accounts (certificates from the same root) and broken
// peers, scripted byte by byte, against the listener and the relay path of a
// real pair of nodes on loopback.
namespace tarvo::PeerLink {
namespace {

using Testing::Addresses;
using Testing::ChannelMessage;
using Testing::ConnectionMessage;
using Testing::PeerNode;
using Testing::Report;
using Testing::ScriptedLink;
using velmora::test::ResidentKiB;
using velmora::test::ThreadCount;
using velmora::test::LogCapture;


// The client's handshake for connection `cid` from `client` to `server`,
// as a packet, saying it comes from `claimed_node`.
std::vector<uint8_t> ConnectionHandshake(const std::string& cid, const PeerNode& client, const PeerNode& server,
                                         const std::string& claimed_node) {
  const std::optional<Ticket> ticket =
      MakeConnectionTicket(cid, ConnectionMessage(cid, client, server, client), client.node_id);
  return MakePacket(kHandshakePacket, Core::JsonText::WriteCompact(BuildHandshake(*ticket, claimed_node, {})));
}

std::vector<uint8_t> ChannelHandshake(const std::string& chid, const std::string& claimed_node) {
  return MakePacket(kHandshakePacket, R"({"chid":")" + chid + R"(","nid":")" + claimed_node + R"(","phase":"1"})");
}

class HostilePeersTest : public Testing::PeerLinkTest {
 protected:
  static bool NoneFailed(PeerNode& node) { return NoneOf(node, {"connection_failed", "channel_failed"}); }

  // Connects `cid` from `from` to `to`'s listener and waits for both ends.
  static void ExpectConnects(const std::string& cid, PeerNode& from, PeerNode& to) {
    ASSERT_TRUE(from.connector->ConnectWithTCP(cid, Addresses(to.Address()), ""));
    Report at_from;
    Report at_to;
    ASSERT_TRUE(from.delegate.WaitFor("connection", cid, at_from)) << cid;
    ASSERT_TRUE(to.delegate.WaitFor("connection", cid, at_to)) << cid;
    EXPECT_TRUE(Testing::CarriesFramedPacket(at_from.transport, at_to.transport, R"({"cid":")" + cid + R"("})"));
  }
};

// A node of another account that names the pending connection or the
// established channel of a pair: its link is dropped, and both tickets stay
// as they were. Whether some ticket of the listener waits for the stranger
// or none does, only the ticket's own peer may end it.
TEST_F(HostilePeersTest, StrangersLeaveAnotherPairsTicketsAsTheyWere) {
  const struct {
    const char* name;
    bool stranger_has_a_ticket;
  } cases[] = {{"no ticket waits for the stranger", false}, {"another ticket waits for the stranger", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerNode client(ca_, "11", 0x111);
    PeerNode server(ca_, "22", 0x222);
    PeerNode stranger(ca_, "33", 0x333);
    ASSERT_TRUE(client.Launch());
    ASSERT_TRUE(server.Launch());
    ASSERT_TRUE(Testing::RegisterChannelOnBoth("77", client, server));
    ASSERT_TRUE(client.connector->ConnectWithTCP("77", Addresses(server.Address()), ""));
    Report at_client;
    Report at_server;
    ASSERT_TRUE(client.delegate.WaitFor("channel", "77", at_client));
    ASSERT_TRUE(server.delegate.WaitFor("channel", "77", at_server));
    ASSERT_TRUE(Testing::RegisterConnectionOnBoth("501", client, server));
    if (c.stranger_has_a_ticket) {
      ASSERT_TRUE(server.connector->RegisterChannel("600", ChannelMessage("600", stranger)));
    }

    const std::vector<uint8_t> sprayed[] = {
        ConnectionHandshake("501", client, server, client.node_id),  // as if it were the client
        ChannelHandshake("77", client.node_id),
        ConnectionHandshake("501", client, server, stranger.node_id),
        ChannelHandshake("77", stranger.node_id),
    };
    for (const std::vector<uint8_t>& handshake : sprayed) {
      ScriptedLink link(server.port, stranger.context);
      ASSERT_TRUE(link.up());
      EXPECT_TRUE(link.Send(handshake));
      EXPECT_TRUE(link.ClosedByNode());
    }
    EXPECT_TRUE(NoneFailed(server));
    std::string phase;
    EXPECT_TRUE(server.connector->GetPhase("501", phase));
    EXPECT_TRUE(server.connector->GetPhase("77", phase));
    EXPECT_EQ(c.stranger_has_a_ticket, server.connector->GetPhase("600", phase));
    EXPECT_TRUE(Testing::CarriesFramedPacket(at_client.transport, at_server.transport, R"({"still":"up"})"));
    ExpectConnects("501", client, server);
  }
}

// One stranger on the pair's own address holds silent TCP connections and
// many TLS links that never send their handshake, while the pair links over
// TCP both ways and through the relay: every link of the pair is made, and
// the stranger's links cost the nodes no threads past the bound of the
// places (4 in TLS set-up per address, 8 waiting per address, 2 threads
// each).
TEST_F(HostilePeersTest, PairLinksWhileAStrangerFloodsBothListeners) {
  PeerNode client(ca_, "11", 0x411);
  PeerNode server(ca_, "22", 0x422);
  PeerNode stranger(ca_, "33", 0x433);
  ASSERT_TRUE(client.Launch());
  ASSERT_TRUE(server.Launch());
  for (const char* cid : {"501", "502", "503"}) {
    ASSERT_TRUE(Testing::RegisterConnectionOnBoth(cid, client, server));
  }
  const size_t threads_before = ThreadCount();
  const size_t memory_before = ResidentKiB();

  constexpr int kSilent = 16;
  constexpr int kWaiting = 40;
  std::vector<std::unique_ptr<ScriptedLink>> silent;
  std::vector<std::unique_ptr<ScriptedLink>> waiting;
  for (const PeerNode* node : {&server, &client}) {
    for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<ScriptedLink>(node->port, nullptr));
    // A link may find every set-up place of its address taken by the
    // stranger's earlier ones still being closed: that one is refused.
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(std::make_unique<ScriptedLink>(node->port, stranger.context));
  }
  const size_t threads_flooded = ThreadCount();
  const size_t memory_flooded = ResidentKiB();
  size_t up = 0;
  for (const auto& link : waiting) up += link->up() ? 1 : 0;
  std::printf("threads: %zu before, %zu with %d silent and %zu of %d TLS links up on each node; resident: %zu KiB, "
              "%zu KiB\n",
              threads_before, threads_flooded, kSilent, up / 2, kWaiting, memory_before, memory_flooded);
  EXPECT_LE(threads_flooded, threads_before + 2 * (4 + 2 * 8));
  for (const auto& link : waiting) EXPECT_TRUE(!link->up() || link->ClosedByNode());

  // While the pair links, the stranger (from an address of its own here, so
  // that its TLS set-ups take that address's places) sprays the handshakes
  // the pair's tickets wait for.
  std::atomic<bool> linked{false};
  std::atomic<int> sprayed{0};
  std::thread spray([&] {
    const std::vector<uint8_t> handshakes[] = {ConnectionHandshake("501", client, server, client.node_id),
                                               ConnectionHandshake("502", client, server, server.node_id),
                                               ConnectionHandshake("503", client, server, client.node_id)};
    for (int round = 0; round < 300 && !linked; ++round) {
      ScriptedLink link(round % 2 ? client.port : server.port, stranger.context, "127.0.0.2");
      if (link.Send(handshakes[round % 3])) ++sprayed;
    }
  });
  ExpectConnects("501", client, server);
  ExpectConnects("502", server, client);
  Testing::TestRelay relay;
  ASSERT_TRUE(client.connector->ConnectWithTCP("503", Addresses(relay.Address()), "9"));
  ASSERT_TRUE(server.connector->ConnectWithTCP("503", Addresses(relay.Address()), "9"));
  Report at_client;
  Report at_server;
  EXPECT_TRUE(client.delegate.WaitFor("connection", "503", at_client));
  EXPECT_TRUE(server.delegate.WaitFor("connection", "503", at_server));
  linked = true;
  spray.join();
  std::printf("%d handshakes sprayed while the pair linked\n", sprayed.load());
  EXPECT_TRUE(NoneFailed(client));
  EXPECT_TRUE(NoneFailed(server));
}

// A stranger on the peer's own address (the same host, a NAT) holds every
// TLS set-up place of that address with partial TLS hellos, which the TLS
// deadline alone would let it keep for seconds: the peer's link still gets
// a place, the oldest partial hello giving way (past the give-way time,
// here 0 so that no test waits for it to pass).
TEST_F(HostilePeersTest, PartialTLSHellosFromThePeersAddressGiveWayToThePeer) {
  ConnectorLimits limits;
  limits.setup_give_way_ms = 0;
  PeerNode client(ca_, "11", 0x811);
  PeerNode server(ca_, "22", 0x822, limits);
  ASSERT_TRUE(client.Launch());
  ASSERT_TRUE(server.Launch());
  ASSERT_TRUE(Testing::RegisterConnectionOnBoth("801", client, server));
  // A handshake record's header announcing 200 bytes, and the first 3.
  const std::vector<uint8_t> partial_hello = {0x16, 0x03, 0x01, 0x00, 0xc8, 0x01, 0x00, 0x00};
  std::vector<std::unique_ptr<ScriptedLink>> stalling;
  for (int i = 0; i < 4; ++i) {
    stalling.push_back(std::make_unique<ScriptedLink>(server.port, nullptr));
    ASSERT_TRUE(stalling.back()->Send(partial_hello));
  }
  ASSERT_TRUE(LogCapture::Get().WaitForCount("Connection from '[127.0.0.1]", 4, std::chrono::seconds(10)));
  ExpectConnects("801", client, server);
  EXPECT_TRUE(LogCapture::Get().Contains("", "still not set up after"));
  EXPECT_TRUE(stalling.front()->ClosedByNode());
}

// However many empty headers come first, the handshake after them counts.
TEST_F(HostilePeersTest, EmptyHeadersBeforeTheHandshakeAreSkipped) {
  PeerNode client(ca_, "11", 0x511);
  PeerNode server(ca_, "22", 0x522);
  ASSERT_TRUE(server.Launch());
  for (const int empty_headers : {1, 25}) {
    SCOPED_TRACE(empty_headers);
    const std::string cid = std::to_string(700 + empty_headers);
    ASSERT_TRUE(server.connector->RegisterConnection(cid, ConnectionMessage(cid, client, server, server)));
    std::vector<uint8_t> bytes(kHeaderSize * empty_headers, 0);
    const std::vector<uint8_t> handshake = ConnectionHandshake(cid, client, server, client.node_id);
    bytes.insert(bytes.end(), handshake.begin(), handshake.end());
    ScriptedLink link(server.port, client.context);
    ASSERT_TRUE(link.Send(bytes));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(link.Receive(kHeaderSize, answer));
    EXPECT_EQ(static_cast<uint32_t>(kHandshakePacket), DecodeHeader(answer.data()).type);
    Report established;
    EXPECT_TRUE(server.delegate.WaitFor("connection", cid, established));
  }
}

// The relay pairs a node with whoever names the link; the certificate
// behind the relay must still be the ticket's peer's, in either TLS role.
TEST_F(HostilePeersTest, RelayLinkChecksThePeersCertificate) {
  const struct {
    const char* name;
    bool first_expects_another;  // the first to reach the relay takes the TLS server role
  } cases[] = {{"TLS server role", true}, {"TLS client role", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    Testing::TestRelay relay;
    PeerNode first(ca_, "11", 0x611);
    PeerNode second(ca_, "22", 0x622);
    ASSERT_TRUE(first.Launch());
    ASSERT_TRUE(second.Launch());
    PeerNode& checking = c.first_expects_another ? first : second;
    PeerNode& checked = c.first_expects_another ? second : first;
    Json::Value spoiled = ConnectionMessage("601", first, second, checking);
    spoiled["ssl_crt_other"] = "7" + checked.serial_hex;
    ASSERT_TRUE(checking.connector->RegisterConnection("601", spoiled));
    ASSERT_TRUE(checked.connector->RegisterConnection("601", ConnectionMessage("601", first, second, checked)));
    ASSERT_TRUE(first.connector->ConnectWithTCP("601", Addresses(relay.Address()), "9"));
    ASSERT_TRUE(LogCapture::Get().WaitForLine("", "Connected to redirector #9", std::chrono::seconds(10)));
    ASSERT_TRUE(second.connector->ConnectWithTCP("601", Addresses(relay.Address()), "9"));
    Report failed;
    ASSERT_TRUE(checking.delegate.WaitFor("connection_failed", "601", failed));
    EXPECT_EQ(-1, failed.error);
    EXPECT_TRUE(LogCapture::Get().Contains("", "Certificate mismatch"));
    EXPECT_TRUE(checked.delegate.WaitFor("connection_failed", "601", failed));
  }
}

// The relay's TLS server role answers for the ticket it was made for only:
// the peer behind the relay naming another of its tickets fails the relayed
// one and leaves the other as it was.
TEST_F(HostilePeersTest, RelayedLinkAnswersOnlyItsOwnTicket) {
  Testing::TestRelay relay;
  PeerNode node(ca_, "11", 0x711);
  PeerNode peer(ca_, "22", 0x722);
  ASSERT_TRUE(node.Launch());
  ASSERT_TRUE(node.connector->RegisterConnection("601", ConnectionMessage("601", node, peer, node)));
  ASSERT_TRUE(node.connector->RegisterConnection("501", ConnectionMessage("501", node, peer, node)));
  ASSERT_TRUE(node.connector->ConnectWithTCP("601", Addresses(relay.Address()), "9"));
  ASSERT_TRUE(LogCapture::Get().WaitForLine("", "Connected to redirector #9", std::chrono::seconds(10)));

  std::string host;
  std::string port;
  Net::Tools::SplitHostPort(relay.Address(), host, port);
  ScriptedLink link(std::stoi(port), nullptr);
  ASSERT_TRUE(link.Send(EncodeRelayRequest({22, 11, 601})));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(link.Receive(kRelayRecordSize, reply));
  ASSERT_EQ(0, DecodeRelayReply(reply.data()).status);
  ASSERT_TRUE(link.StartTLS(peer.context));
  std::vector<uint8_t> dummy;
  ASSERT_TRUE(link.Receive(kHeaderSize, dummy));
  ASSERT_TRUE(link.Send(ConnectionHandshake("501", node, peer, peer.node_id)));
  Report failed;
  ASSERT_TRUE(node.delegate.WaitFor("connection_failed", "601", failed));
  EXPECT_EQ(-1, failed.error);
  std::string phase;
  EXPECT_TRUE(node.connector->GetPhase("501", phase));
  node.delegate.Drain();
  for (const Report& report : node.delegate.Reports()) EXPECT_NE("501", report.id) << report.kind;
}

// The far end of a link this node makes (the address it was given, or the
// peer behind the relay) trickles its TLS handshake, each byte well within
// the TLS deadline and the whole never done: the set-up ends at that
// deadline all the same, in either TLS role, and fails the ticket, rather
// than hold the connecting thread for as long as the far end likes.
TEST_F(HostilePeersTest, TLSHandshakeTrickledByteByByteEndsAtTheDeadline) {
  const struct {
    const char* name;
    const char* relay_id;  // none: the node connects directly, as TLS client
  } cases[] = {{"direct, the node as TLS client", ""}, {"relayed, the node as TLS server", "9"}};
  ConnectorLimits limits;
  limits.tls_deadline_ms = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerNode node(ca_, "11", 0x811, limits);
    PeerNode peer(ca_, "22", 0x822);
    ASSERT_TRUE(node.Launch());
    Net::Testing::LoopbackListener far_end;
    ASSERT_TRUE(node.connector->RegisterConnection("801", ConnectionMessage("801", node, peer, node)));
    ASSERT_TRUE(node.connector->ConnectWithTCP("801", Addresses("127.0.0.1:" + std::to_string(far_end.port())),
                                               c.relay_id));
    const int taken = far_end.AcceptWithin(10000);
    ASSERT_GE(taken, 0);
    if (*c.relay_id) {
      uint8_t request[kRelayRecordSize];
      ASSERT_EQ(static_cast<ssize_t>(sizeof(request)), ::recv(taken, request, sizeof(request), MSG_WAITALL));
      const std::vector<uint8_t> reply = EncodeRelayReply({0, 0, "22"});
      ASSERT_EQ(static_cast<ssize_t>(reply.size()), ::send(taken, reply.data(), reply.size(), MSG_NOSIGNAL));
    }
    Net::Testing::TricklingPeer trickling(taken);
    Report failed;
    EXPECT_TRUE(node.delegate.WaitFor("connection_failed", "801", failed, std::chrono::seconds(10)))
        << "the trickled TLS handshake outlived its deadline";
    EXPECT_EQ(-1, failed.error);
  }
}

}  // namespace
}  // namespace tarvo::PeerLink
