#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>

#include "common/Net/SSLTransport.h"
#include "common/Net/Tools.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/OpenSSLPeer.h"
#include "common/Net/testing/TestCA.h"
#include "common/PeerLink/DeviceConnectorImpl.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "common/PeerLink/testing/PeerLinkTest.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "common/PeerLink/testing/TestRelay.h"
#include "testing/LogCapture.h"

namespace tarvo::PeerLink {

struct DeviceConnectorImplTestPeer {
  static void HandshakeDeadline(DeviceConnectorImpl& connector) { connector.OnHandshakeDeadline({}); }
};

namespace {

using Testing::Addresses;
using Testing::ChannelMessage;
using Testing::ConnectionMessage;
using Testing::PeerNode;
using Testing::Report;
using velmora::test::LogCapture;

// Short enough for the tests that wait for them, long enough for a real
// TLS handshake on a busy machine.
ConnectorLimits ShortLimits() {
  ConnectorLimits limits;
  limits.tls_deadline_ms = 3000;
  limits.handshake_deadline_ms = 2000;
  limits.relay_deadline_ms = 3000;
  limits.first_bytes_deadline_ms = 1000;
  return limits;
}



class DeviceConnectorTest : public Testing::PeerLinkTest {
 protected:
  // Registers connection "501" from `client` to `server` on both and has the
  // client connect to the server's listener.
  static void ConnectDirectly(PeerNode& client, PeerNode& server) {
    ASSERT_TRUE(Testing::RegisterConnectionOnBoth("501", client, server));
    ASSERT_TRUE(client.connector->ConnectWithTCP("501", Addresses(server.Address()), ""));
  }

  // Launches both nodes and links channel "77" from `first` to `second`;
  // `at_first` and `at_second` receive their reports.
  static void EstablishChannel(PeerNode& first, PeerNode& second, Report& at_first, Report& at_second) {
    ASSERT_TRUE(first.Launch());
    ASSERT_TRUE(second.Launch());
    ASSERT_TRUE(Testing::RegisterChannelOnBoth("77", first, second));
    ASSERT_TRUE(first.connector->ConnectWithTCP("77", Addresses(second.Address()), ""));
    ASSERT_TRUE(first.delegate.WaitFor("channel", "77", at_first));
    ASSERT_TRUE(second.delegate.WaitFor("channel", "77", at_second));
  }

  // Registers connection "2" from `node` to `peer` and links it to a stand-in
  // for the peer that takes TLS with the peer's certificate and then stays
  // silent; returns once `node` waits for the answer that never comes. A
  // node without the ticket would close the link at once instead, and that
  // close could end the ticket (and report it) before the test acts.
  std::unique_ptr<Net::Testing::OpenSSLPeer> WaitForSilentPeer(PeerNode& node, const PeerNode& peer) {
    const auto identity = ca_.Issue("node " + peer.node_id, std::stol(peer.serial_hex, nullptr, 16));
    int port = 0;
    auto silent = Net::Testing::StartOpenSSLServer(
        {"-cert", identity.certificate_path, "-key", identity.key_path}, port);
    EXPECT_TRUE(silent) << "openssl s_server did not start";
    if (!silent) return nullptr;
    EXPECT_TRUE(node.connector->RegisterConnection("2", ConnectionMessage("2", node, peer, node)));
    EXPECT_TRUE(node.connector->ConnectWithTCP("2", Addresses("127.0.0.1:" + std::to_string(port)), ""));
    EXPECT_TRUE(LogCapture::Get().WaitForLine("", "Waiting for Handshake from peer", std::chrono::seconds(10)));
    return silent;
  }

  static bool NoneEstablished(PeerNode& node) { return NoneOf(node, {"connection", "channel"}); }
};

TEST_F(DeviceConnectorTest, DirectConnectionCarriesFramedPackets) {
  PeerNode client(ca_, "11", 0x1000000AB);
  PeerNode server(ca_, "22", 0x1000000CD);
  ASSERT_TRUE(client.Launch());
  ASSERT_TRUE(server.Launch());
  ConnectDirectly(client, server);
  Report at_client;
  Report at_server;
  ASSERT_TRUE(client.delegate.WaitFor("connection", "501", at_client));
  ASSERT_TRUE(server.delegate.WaitFor("connection", "501", at_server));
  EXPECT_EQ("USB/VID_1234&PID_5678&REV_0100", at_server.parameters["devid"].asString());
  EXPECT_TRUE(Testing::CarriesFramedPacket(at_client.transport, at_server.transport, R"({"to":"server"})"));
  EXPECT_TRUE(Testing::CarriesFramedPacket(at_server.transport, at_client.transport, R"({"to":"client"})"));
  // A connection ticket ends at its completion.
  std::string phase;
  EXPECT_FALSE(client.connector->GetPhase("501", phase));
  EXPECT_FALSE(server.connector->GetPhase("501", phase));
}

TEST_F(DeviceConnectorTest, ChannelWaitsUntilUsed) {
  PeerNode first(ca_, "11", 0x21);
  PeerNode second(ca_, "22", 0x22);
  Report established;
  EstablishChannel(first, second, established, established);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(first.connector->UseChannel(Json::Value()));  // no channel id at all

  Json::Value chat;
  chat["use"] = "chat";
  chat["chid"] = "77";
  ASSERT_TRUE(first.connector->UseChannel(chat));
  Report for_chat;
  ASSERT_TRUE(first.delegate.WaitFor("chat", "22", for_chat));
  EXPECT_FALSE(first.connector->UseChannel(chat));  // used once only

  Json::Value device;
  device["use"] = "dev";
  device["chid"] = "77";
  device["params"]["cid"] = "900";
  device["params"]["zip"] = "no";
  ASSERT_TRUE(second.connector->UseChannel(device));
  Report for_device;
  ASSERT_TRUE(second.delegate.WaitFor("connection", "900", for_device));
  EXPECT_EQ("no", for_device.parameters["zip"].asString());
  EXPECT_TRUE(Testing::CarriesFramedPacket(for_chat.transport, for_device.transport, R"({"chat":1})"));
}

TEST_F(DeviceConnectorTest, UnusableChannelUseReleasesTheChannels) {
  PeerNode node(ca_, "11", 0x31);
  PeerNode peer(ca_, "22", 0x32);
  ASSERT_TRUE(node.connector->RegisterChannel("1", ChannelMessage("1", peer)));
  ASSERT_TRUE(node.connector->RegisterChannel("2", ChannelMessage("2", peer)));
  ASSERT_TRUE(node.Launch());
  Json::Value chat;
  chat["use"] = "chat";
  chat["chid"].append("1");
  chat["chid"].append("2");
  EXPECT_FALSE(node.connector->UseChannel(chat));
  Report released;
  EXPECT_TRUE(node.delegate.WaitFor("channel_failed", "1", released));
  EXPECT_EQ(-1, released.error);
  EXPECT_TRUE(node.delegate.WaitFor("channel_failed", "2", released));
  std::string phase;
  EXPECT_FALSE(node.connector->GetPhase("1", phase));
}

// Each case spoils one thing the two nodes must agree on; the link must
// fail on the connecting node and neither node may see it established.
TEST_F(DeviceConnectorTest, RefusesPeersThatAreNotTheAnnouncedOnes) {
  Net::Testing::TestCA foreign("Foreign Root");
  ASSERT_TRUE(foreign.ok());
  struct Case {
    const char* name;
    std::function<void(PeerNode& client, PeerNode& server)> spoil;
    Net::Testing::TestCA* server_ca;
    const char* server_common_name;
    const char* server_phase;
    const char* log_line;
  };
  const Case cases[] = {
      // Both serials read as the same 32-bit number; only the whole one tells them apart.
      {"wrong serial", [](PeerNode&, PeerNode& server) { server.serial_hex = "2000000CD"; }, &ca_, "", "1",
       "Certificate mismatch"},
      {"server expects another client", [](PeerNode& client, PeerNode&) { client.serial_hex = "99"; }, &ca_, "", "1",
       "No ticket waits for node '11'"},
      {"wrong node name", [](PeerNode&, PeerNode&) {}, &ca_, "node 23", "1", "presented for node 22"},
      {"foreign root", [](PeerNode&, PeerNode&) {}, &foreign, "", "1", "Failed to create SSL Transport"},
      {"phase differs", [](PeerNode&, PeerNode&) {}, &ca_, "", "2", "Handshake mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    PeerNode client(ca_, "11", 0x1000000AB);
    PeerNode server(*c.server_ca, "22", 0x1000000CD, {}, c.server_common_name);
    ASSERT_TRUE(client.Launch());
    ASSERT_TRUE(server.Launch());
    c.spoil(client, server);
    ASSERT_TRUE(server.connector->RegisterConnection(
        "501", ConnectionMessage("501", client, server, server, c.server_phase)));
    ASSERT_TRUE(client.connector->RegisterConnection("501", ConnectionMessage("501", client, server, client)));
    ASSERT_TRUE(client.connector->ConnectWithTCP("501", Addresses(server.Address()), ""));
    Report failed;
    ASSERT_TRUE(client.delegate.WaitFor("connection_failed", "501", failed));
    EXPECT_NE(0, failed.error);
    EXPECT_TRUE(LogCapture::Get().Contains("", c.log_line));
    EXPECT_TRUE(NoneEstablished(client));
    EXPECT_TRUE(NoneEstablished(server));
  }
}

// A link that never gets through its set-up is closed by the listening node
// in time, and nothing reaches its delegate.
TEST_F(DeviceConnectorTest, ClosesIncomingLinksThatStallOrOverreach) {
  PeerNode caller(ca_, "11", 0x41);
  PeerNode node(ca_, "22", 0x42, ShortLimits());
  ASSERT_TRUE(node.Launch());
  ASSERT_TRUE(node.connector->RegisterConnection("501", ConnectionMessage("501", caller, node, node)));
  struct Case {
    const char* name;
    bool tls;
    std::vector<uint8_t> sent;
    const char* log_line;
  };
  std::vector<uint8_t> oversized(kHeaderSize);
  EncodeHeader({kHandshakePacket, kMaxHandshakeBody + 1}, oversized.data());
  std::vector<uint8_t> other_type(kHeaderSize);
  EncodeHeader({kChatPacket, 2}, other_type.data());
  const Case cases[] = {
      {"nothing ever sent", false, {}, "sent nothing within"},
      {"TLS accept never ends", false, {0x16}, "Failed to create SSL Transport"},
      {"handshake never comes", true, {}, "No handshake from"},
      {"handshake never ends", true, std::vector<uint8_t>(oversized.begin(), oversized.begin() + 4),
       "No handshake from"},
      {"oversized handshake", true, oversized, "Unexpected packet type received: 0x1"},
      {"packet of another protocol", true, other_type, "Unexpected packet type received: 0x8"},
      {"both ids", true, MakePacket(kHandshakePacket, R"({"chid":"1","cid":"501"})"), "incomplete connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    const int socket = Net::Testing::ConnectLoopback(node.port);
    ASSERT_GE(socket, 0);
    if (!c.tls) {
      Net::Tools::SetSocketTimeouts(socket, 10000);
      EXPECT_EQ(static_cast<ssize_t>(c.sent.size()), ::send(socket, c.sent.data(), c.sent.size(), MSG_NOSIGNAL));
      char byte;
      EXPECT_LE(::recv(socket, &byte, 1, 0), 0);  // closed, not timed out
      ::close(socket);
    } else {
      auto transport = Net::CreateSSLTransportWithSharedContext("caller", socket, caller.context, false);
      ASSERT_TRUE(transport);
      if (!c.sent.empty()) {
        EXPECT_EQ(static_cast<int>(c.sent.size()), transport->Send(c.sent.data(), c.sent.size()));
      }
      std::promise<int> closed;
      ASSERT_TRUE(transport->RecvExact(1, [&closed](const uint8_t*, size_t, int error) { closed.set_value(error); }));
      auto result = closed.get_future();
      ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
      EXPECT_NE(0, result.get());
      transport->Terminate();
    }
    EXPECT_TRUE(LogCapture::Get().WaitForLine("", c.log_line, std::chrono::seconds(5)));
  }
  EXPECT_TRUE(NoneEstablished(node));
  EXPECT_TRUE(node.delegate.Reports().empty());
  std::string phase;
  EXPECT_TRUE(node.connector->GetPhase("501", phase));  // the ticket still waits for its peer
}

TEST_F(DeviceConnectorTest, RelayLinkCarriesFramedPackets) {
  Testing::TestRelay relay;
  PeerNode first(ca_, "11", 0x51);
  PeerNode second(ca_, "22", 0x52);
  ASSERT_TRUE(first.Launch());
  ASSERT_TRUE(second.Launch());
  ASSERT_TRUE(Testing::RegisterConnectionOnBoth("601", first, second));
  ASSERT_TRUE(first.connector->ConnectWithTCP("601", Addresses(relay.Address()), "9"));
  ASSERT_TRUE(second.connector->ConnectWithTCP("601", Addresses(relay.Address()), "9"));
  Report at_first;
  Report at_second;
  ASSERT_TRUE(first.delegate.WaitFor("connection", "601", at_first));
  ASSERT_TRUE(second.delegate.WaitFor("connection", "601", at_second));
  EXPECT_TRUE(Testing::CarriesFramedPacket(at_first.transport, at_second.transport, R"({"via":"relay"})"));
  EXPECT_TRUE(Testing::CarriesFramedPacket(at_second.transport, at_first.transport, R"({"back":1})"));
  const std::vector<int64_t> nodes = relay.RequestedNodes();
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ(33, nodes[0] + nodes[1]);
}

TEST_F(DeviceConnectorTest, RelayRefusalFailsTheLink) {
  Testing::TestRelay relay(1);
  PeerNode first(ca_, "11", 0x61);
  PeerNode second(ca_, "22", 0x62);
  ASSERT_TRUE(first.Launch());
  ASSERT_TRUE(first.connector->RegisterConnection("601", ConnectionMessage("601", first, second, first)));
  ASSERT_TRUE(first.connector->ConnectWithTCP("601", Addresses(relay.Address()), "9"));
  Report failed;
  ASSERT_TRUE(first.delegate.WaitFor("connection_failed", "601", failed));
  EXPECT_EQ(-1, failed.error);
  EXPECT_TRUE(LogCapture::Get().Contains("", "Handhake with redirector #9 failed"));
}

TEST_F(DeviceConnectorTest, CancelReportsEachTicketOnceWithCodeZero) {
  // The usual deadlines: neither the TLS nor the handshake deadline may end
  // the link before the cancel, however slowly this test runs; the peer's
  // close ends it afterwards.
  PeerNode node(ca_, "11", 0x71);
  PeerNode silent_peer(ca_, "22", 0x72);
  ASSERT_TRUE(node.Launch());
  EXPECT_FALSE(node.connector->Cancel("404"));
  // Registered only.
  ASSERT_TRUE(node.connector->RegisterChannel("1", ChannelMessage("1", silent_peer)));
  // Waiting for an answer the peer never gives.
  auto silent = WaitForSilentPeer(node, silent_peer);
  if (HasFailure()) return;
  EXPECT_TRUE(node.connector->Cancel("2"));
  node.connector->CancelAll();
  Report cancelled;
  ASSERT_TRUE(node.delegate.WaitFor("channel_failed", "1", cancelled));
  EXPECT_EQ(0, cancelled.error);
  ASSERT_TRUE(node.delegate.WaitFor("connection_failed", "2", cancelled));
  EXPECT_EQ(0, cancelled.error);
  EXPECT_EQ("USB/VID_1234&PID_5678&REV_0100", cancelled.parameters["devid"].asString());
  // The link's later end finds no ticket and reports nothing more.
  silent.reset();
  ASSERT_TRUE(LogCapture::Get().WaitForLine("", "No channel/connection with ID #2", std::chrono::seconds(10)));
  node.delegate.Drain();
  EXPECT_EQ(2u, node.delegate.Reports().size());
}

TEST_F(DeviceConnectorTest, CancelWhileTheLinkIsBeingMade) {
  PeerNode node(ca_, "11", 0x73, ShortLimits());
  PeerNode peer(ca_, "22", 0x74);
  ASSERT_TRUE(node.Launch());
  // Connects, but nobody takes the connection: TLS stalls until its deadline.
  Net::Testing::LoopbackListener stalled;
  ASSERT_TRUE(node.connector->RegisterConnection("3", ConnectionMessage("3", node, peer, node)));
  ASSERT_TRUE(node.connector->ConnectWithTCP("3", Addresses("127.0.0.1:" + std::to_string(stalled.port())), ""));
  EXPECT_TRUE(node.connector->Cancel("3"));
  Report cancelled;
  ASSERT_TRUE(node.delegate.WaitFor("connection_failed", "3", cancelled));
  EXPECT_EQ(0, cancelled.error);
  ASSERT_TRUE(LogCapture::Get().WaitForLine("", "No channel/connection with ID #3", std::chrono::seconds(10)));
  node.delegate.Drain();
  EXPECT_EQ(1u, node.delegate.Reports().size());
}

// A relay that takes the request and never answers: the cancel, not the
// relay's deadline, ends the exchange.
TEST_F(DeviceConnectorTest, CancelDuringTheRelayExchange) {
  PeerNode node(ca_, "11", 0x75);
  PeerNode peer(ca_, "22", 0x76);
  ASSERT_TRUE(node.Launch());
  Net::Testing::LoopbackListener relay;
  ASSERT_TRUE(node.connector->RegisterConnection("4", ConnectionMessage("4", node, peer, node)));
  ASSERT_TRUE(node.connector->ConnectWithTCP("4", Addresses("127.0.0.1:" + std::to_string(relay.port())), "9"));
  const int taken = relay.Accept();
  ASSERT_GE(taken, 0);
  char request[32];
  ASSERT_EQ(static_cast<ssize_t>(sizeof(request)), ::recv(taken, request, sizeof(request), MSG_WAITALL));
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(node.connector->Cancel("4"));
  Report cancelled;
  ASSERT_TRUE(node.delegate.WaitFor("connection_failed", "4", cancelled));
  EXPECT_EQ(0, cancelled.error);
  // The relay's link ends well before the relay deadline would end it.
  timeval wait{5, 0};
  ::setsockopt(taken, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char byte;
  EXPECT_EQ(0, ::recv(taken, &byte, 1, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(ConnectorLimits{}.relay_deadline_ms));
  ::close(taken);
  node.delegate.Drain();
  EXPECT_EQ(1u, node.delegate.Reports().size());
}

// The usual deadlines and a peer that neither answers nor closes: nothing
// but the Terminate ends the link, so whatever reached the delegate would
// have come after it.
TEST_F(DeviceConnectorTest, NothingReachesTheDelegateAfterTerminate) {
  PeerNode node(ca_, "11", 0x81);
  PeerNode peer(ca_, "22", 0x82);
  ASSERT_TRUE(node.Launch());
  auto silent = WaitForSilentPeer(node, peer);
  if (HasFailure()) return;
  node.connector->Terminate();
  std::string phase;
  EXPECT_FALSE(node.connector->GetPhase("2", phase));
  // Terminate ended the link still waiting; its end finds no ticket.
  ASSERT_TRUE(LogCapture::Get().WaitForLine("", "No channel/connection with ID #2", std::chrono::seconds(10)));
  node.delegate.Drain();
  EXPECT_TRUE(node.delegate.Reports().empty());
}

TEST_F(DeviceConnectorTest, ReportsQueuedBeforeTerminateAreDropped) {
  PeerNode node(ca_, "11", 0x83);
  PeerNode peer(ca_, "22", 0x84);
  ASSERT_TRUE(node.Launch());
  ASSERT_TRUE(node.connector->RegisterChannel("1", ChannelMessage("1", peer)));
  // Holds the delegate's loop so that the cancel's report is still queued
  // when the connector terminates.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(node.delegate.GetWorkLoop()->Post([released] { released.wait(); }));
  ASSERT_TRUE(node.connector->Cancel("1"));
  node.connector->Terminate();
  release.set_value();
  node.delegate.Drain();
  EXPECT_TRUE(node.delegate.Reports().empty());
}

TEST_F(DeviceConnectorTest, CancellingAnEstablishedChannelEndsItsLink) {
  PeerNode first(ca_, "11", 0x85);
  PeerNode second(ca_, "22", 0x86);
  Report at_first;
  Report at_second;
  EstablishChannel(first, second, at_first, at_second);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(first.connector->Cancel("77"));
  Report cancelled;
  ASSERT_TRUE(first.delegate.WaitFor("channel_failed", "77", cancelled));
  EXPECT_EQ(0, cancelled.error);
  std::promise<int> closed;
  ASSERT_TRUE(at_second.transport->RecvExact(1, [&closed](const uint8_t*, size_t, int error) { closed.set_value(error); }));
  auto result = closed.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_NE(0, result.get());
}

TEST_F(DeviceConnectorTest, LaunchMovesUpFromABusyPort) {
  Net::Testing::LoopbackListener busy;
  PeerNode node(ca_, "11", 0x91);
  uint16_t port = static_cast<uint16_t>(busy.port());
  ASSERT_TRUE(node.connector->Launch(&node.delegate, port));
  EXPECT_GT(port, busy.port());
  EXPECT_LE(port, busy.port() + 100 * 100);
  uint16_t again = 0;
  EXPECT_FALSE(node.connector->Launch(&node.delegate, again));

  ConnectorLimits limits;
  limits.default_port = static_cast<uint16_t>(Net::Testing::FreeLoopbackPort());
  PeerNode defaulted(ca_, "12", 0x92, limits);
  uint16_t zero = 0;
  ASSERT_TRUE(defaulted.connector->Launch(&defaulted.delegate, zero));
  EXPECT_EQ(limits.default_port, zero);
}

TEST_F(DeviceConnectorTest, RegisteringChecksIdsAndOwnership) {
  PeerNode node(ca_, "11", 0xA1);
  PeerNode peer(ca_, "22", 0xA2);
  PeerNode stranger(ca_, "33", 0xA3);
  ASSERT_TRUE(node.Launch());
  EXPECT_FALSE(node.connector->RegisterChannel("", ChannelMessage("", peer)));
  EXPECT_FALSE(node.connector->RegisterChannel("5", ChannelMessage("6", peer)));
  ASSERT_TRUE(node.connector->RegisterChannel("5", ChannelMessage("5", peer, "first")));
  EXPECT_FALSE(node.connector->RegisterChannel("5", ChannelMessage("5", peer, "second")));
  std::string phase;
  ASSERT_TRUE(node.connector->GetPhase("5", phase));
  EXPECT_EQ("first", phase);
  EXPECT_FALSE(node.connector->RegisterConnection("7", ConnectionMessage("7", peer, stranger, peer)));
  EXPECT_FALSE(node.connector->ConnectWithTCP("5", Json::Value("127.0.0.1:1"), ""));
  EXPECT_FALSE(node.connector->ConnectWithTCP("5", Json::Value(Json::arrayValue), ""));
}

#ifndef NDEBUG
// A link's handshake deadline runs on "peerlink:deadlines" only: one run from
// another thread is a fault the debug build stops at once.
TEST(DeviceConnectorDeathTest, AHandshakeDeadlineOffItsLoopAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto connector = std::make_shared<DeviceConnectorImpl>(ConnectorLimits{});
        DeviceConnectorImplTestPeer::HandshakeDeadline(*connector);
      },
      "DeviceConnectorImpl::OnHandshakeDeadline.*runs outside its work loop 'peerlink:deadlines'");
}
#endif

}  // namespace
}  // namespace tarvo::PeerLink
