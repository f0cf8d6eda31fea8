#include "tools/account-server/Relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/Net/Tools.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::AccountServer {
namespace {

using PeerLink::kRelayRecordSize;
using PeerLink::RelayReply;

class RelayTest : public ::testing::Test {
 protected:
  void StartRelay(const Relay::Limits& limits = {}) {
    relay_ = Relay::Create(limits, [this](Json::Value event) {
      std::lock_guard hold(lock_);
      events_.push_back(event);
    });
    std::string error;
    ASSERT_TRUE(relay_->Start("127.0.0.1", 0, error)) << error;
  }
  void TearDown() override {
    if (relay_) relay_->Stop();
    for (int fd : sockets_) ::close(fd);
  }

  // A connection that sent `request` (its first 4 bytes replaced by
  // `version` when given).
  int Arrive(int64_t own, int64_t peer, int64_t link, uint32_t version = 1) {
    const int fd = Net::Testing::ConnectLoopback(relay_->port());
    EXPECT_GE(fd, 0);
    Net::Tools::SetSocketTimeouts(fd, 5000);
    sockets_.push_back(fd);
    std::vector<uint8_t> request = PeerLink::EncodeRelayRequest({own, peer, link});
    request[0] = static_cast<uint8_t>(version);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  }
  static bool Reply(int fd, RelayReply& reply) {
    uint8_t bytes[kRelayRecordSize];
    if (::recv(fd, bytes, sizeof(bytes), MSG_WAITALL) != static_cast<ssize_t>(sizeof(bytes))) return false;
    reply = PeerLink::DecodeRelayReply(bytes);
    return true;
  }
  // True when the relay closed the socket (after anything it still sent).
  static bool ClosedByRelay(int fd) {
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_WAITALL) == 0;
  }
  static bool Moves(int from, int to, const std::string& text) {
    if (::send(from, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    std::string received(text.size(), '\0');
    return ::recv(to, received.data(), received.size(), MSG_WAITALL) == static_cast<ssize_t>(text.size()) &&
           received == text;
  }
  // Both ends were told they are paired, and bytes move between them.
  static void ExpectPaired(int first, int second, const std::string& text) {
    RelayReply reply;
    ASSERT_TRUE(Reply(first, reply));
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(Reply(second, reply));
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(Moves(first, second, text));
  }
  std::vector<Json::Value> Events() {
    std::lock_guard hold(lock_);
    return events_;
  }

  std::shared_ptr<Relay> relay_;
  std::vector<int> sockets_;
  std::mutex lock_;
  std::vector<Json::Value> events_;
};

TEST_F(RelayTest, PairsTheAnnouncedEndsAndCarriesBytesBothWaysUntilBothAreDone) {
  StartRelay();
  ASSERT_TRUE(relay_->Expect(7, 11, 22));
  const int first = Arrive(22, 11, 7);
  const int second = Arrive(11, 22, 7);
  RelayReply reply;
  ASSERT_TRUE(Reply(first, reply));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.master, 0);  // arrived first: TLS server
  EXPECT_EQ(reply.peer, "node 11");
  ASSERT_TRUE(Reply(second, reply));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.master, 1);
  EXPECT_EQ(reply.peer, "node 22");
  EXPECT_EQ(relay_->Relaying(), 1u);

  EXPECT_TRUE(Moves(first, second, "to the second"));
  EXPECT_TRUE(Moves(second, first, "to the first"));
  // One side done sending: the other still can, and then closes.
  ::shutdown(first, SHUT_WR);
  EXPECT_TRUE(ClosedByRelay(second));
  EXPECT_TRUE(Moves(second, first, "after the half-close"));
  ::shutdown(second, SHUT_WR);
  EXPECT_TRUE(ClosedByRelay(first));
  // Once done, the link is gone: a new end for it is a stranger.
  const int late = Arrive(11, 22, 7);
  ASSERT_TRUE(Reply(late, reply));
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(relay_->Relaying(), 0u);
  const std::vector<Json::Value> events = Events();
  ASSERT_FALSE(events.empty());
  bool closed = false;
  for (const Json::Value& event : events) {
    if (event["st"] == "closed") {
      closed = true;
      EXPECT_EQ(event["bytes"][0].asUInt64(), std::string("to the second").size());
      EXPECT_EQ(event["bytes"][1].asUInt64(), std::string("to the firstafter the half-close").size());
    }
  }
  EXPECT_TRUE(closed);
}

TEST_F(RelayTest, StrangersAreClosedWithoutPairing) {
  struct Case {
    const char* name;
    int64_t own, peer, link;
    uint32_t version;
  };
  const Case cases[] = {
      {"link never announced", 11, 22, 8, 1},
      {"a node not of the link", 33, 22, 7, 1},
      {"the right nodes both as own", 11, 11, 7, 1},
      {"not a relay request", 11, 22, 7, 2},
  };
  StartRelay();
  ASSERT_TRUE(relay_->Expect(7, 11, 22));
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const int stranger = Arrive(one.own, one.peer, one.link, one.version);
    RelayReply reply;
    ASSERT_TRUE(Reply(stranger, reply));
    EXPECT_EQ(reply.status, 1);
    EXPECT_TRUE(ClosedByRelay(stranger));
  }
  // A second end for a side already waiting is refused; the link still pairs.
  const int waiting = Arrive(11, 22, 7);
  const int impostor = Arrive(11, 22, 7);
  RelayReply reply;
  ASSERT_TRUE(Reply(impostor, reply));
  EXPECT_EQ(reply.status, 1);
  ExpectPaired(waiting, Arrive(22, 11, 7), "paired after all");
}

TEST_F(RelayTest, LoneLateAndSilentEndsAreRefusedInTime) {
  Relay::Limits limits;
  limits.pair_deadline_ms = 300;
  limits.request_deadline_ms = 300;
  StartRelay(limits);
  ASSERT_TRUE(relay_->Expect(7, 11, 22));
  const int lone = Arrive(11, 22, 7);
  RelayReply reply;
  ASSERT_TRUE(Reply(lone, reply));  // within the socket's 5 s
  EXPECT_EQ(reply.status, 1);
  EXPECT_TRUE(ClosedByRelay(lone));
  const int late = Arrive(22, 11, 7);
  ASSERT_TRUE(Reply(late, reply));
  EXPECT_EQ(reply.status, 1);
  // Half a request and then nothing.
  const int silent = Net::Testing::ConnectLoopback(relay_->port());
  sockets_.push_back(silent);
  Net::Tools::SetSocketTimeouts(silent, 5000);
  ASSERT_EQ(::send(silent, "0123456789", 10, MSG_NOSIGNAL), 10);
  EXPECT_TRUE(ClosedByRelay(silent));
}

TEST_F(RelayTest, BoundsTheLinksOfOneNodeAndFreesThemOnceWithdrawn) {
  Relay::Limits limits;
  limits.per_node = 2;
  StartRelay(limits);
  EXPECT_TRUE(relay_->Expect(1, 5, 6));
  EXPECT_FALSE(relay_->Expect(1, 5, 7));  // announced already
  EXPECT_TRUE(relay_->Expect(2, 5, 7));
  EXPECT_FALSE(relay_->Expect(3, 5, 8));
  EXPECT_FALSE(relay_->Expect(4, 8, 8));
  EXPECT_TRUE(relay_->Expect(4, 6, 7));  // other nodes still can

  const int waiting = Arrive(5, 6, 1);
  relay_->Forget(1);
  RelayReply reply;
  ASSERT_TRUE(Reply(waiting, reply));
  EXPECT_EQ(reply.status, 1);
  EXPECT_TRUE(relay_->Expect(3, 5, 8));
}

// Link ids are no secret: with a secret per side, whoever sends a side's
// request without that side's secret takes nothing, and a wrong secret is
// refused.
TEST_F(RelayTest, ASideIsTakenOnlyWithItsSecret) {
  StartRelay();
  const Relay::Secrets secrets = {std::string(kRelayRecordSize, 'a'), std::string(kRelayRecordSize, 'b')};
  EXPECT_FALSE(relay_->Expect(7, 11, 22, {"short", secrets[1]}));
  ASSERT_TRUE(relay_->Expect(7, 11, 22, secrets));
  const int claimer = Arrive(11, 22, 7);  // the request alone, then nothing
  const struct {
    const char* name;
    std::string secret;
  } wrong[] = {{"a guess", std::string(kRelayRecordSize, 'x')}, {"the other side's", secrets[1]}};
  for (const auto& one : wrong) {
    SCOPED_TRACE(one.name);
    const int guesser = Arrive(11, 22, 7);
    ASSERT_EQ(::send(guesser, one.secret.data(), one.secret.size(), MSG_NOSIGNAL), ssize_t(one.secret.size()));
    RelayReply reply;
    ASSERT_TRUE(Reply(guesser, reply));
    EXPECT_EQ(reply.status, 1);
    EXPECT_TRUE(ClosedByRelay(guesser));
  }
  int sides[2];
  for (int side = 0; side < 2; ++side) {
    sides[side] = side == 0 ? Arrive(11, 22, 7) : Arrive(22, 11, 7);
    ASSERT_EQ(::send(sides[side], secrets[side].data(), kRelayRecordSize, MSG_NOSIGNAL), ssize_t(kRelayRecordSize));
  }
  ExpectPaired(sides[0], sides[1], "paired by the secrets");
  // The claimer's secret would come too late: its side is taken.
  ASSERT_EQ(::send(claimer, secrets[0].data(), kRelayRecordSize, MSG_NOSIGNAL), ssize_t(kRelayRecordSize));
  RelayReply reply;
  ASSERT_TRUE(Reply(claimer, reply));
  EXPECT_EQ(reply.status, 1);
}

// Connections that say nothing fill neither the places of their address nor
// the relay's: the oldest gives way to a new one, and a pair still pairs.
TEST_F(RelayTest, IdleConnectionsGiveWayToNewOnes) {
  Relay::Limits limits;
  limits.untaken_per_address = 4;
  limits.max_unpaired = 6;
  StartRelay(limits);
  ASSERT_TRUE(relay_->Expect(7, 11, 22));
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(Net::Testing::ConnectLoopback(relay_->port()));
    ASSERT_GE(idle.back(), 0);
    sockets_.push_back(idle.back());
    Net::Tools::SetSocketTimeouts(idle.back(), 5000);
  }
  EXPECT_TRUE(ClosedByRelay(idle.front()));
  const int first = Arrive(11, 22, 7);
  ExpectPaired(first, Arrive(22, 11, 7), "through the idle crowd");
}

// Many nodes behind one address (a NAT) reach the relay at once: their
// requests wait unread while the relay accepts the next connections, and
// none of them counts as idle for that.
TEST_F(RelayTest, ManyEndsFromOneAddressAtOnceAllPair) {
  Relay::Limits limits;
  limits.untaken_per_address = 4;
  StartRelay(limits);
  constexpr int kLinks = 40;
  for (int link = 1; link <= kLinks; ++link) ASSERT_TRUE(relay_->Expect(link, 1000 + link, 2000 + link));
  std::vector<int> ends[2];
  for (int side = 0; side < 2; ++side) {
    for (int link = 1; link <= kLinks; ++link) {
      ends[side].push_back(side == 0 ? Arrive(1000 + link, 2000 + link, link) : Arrive(2000 + link, 1000 + link, link));
    }
  }
  for (int link = 0; link < kLinks; ++link) ExpectPaired(ends[0][link], ends[1][link], "one of many");
}

// The accept of a connection reads what the untaken ones sent, so an end may
// take its side while its own readable event waits later in the same round:
// that event is no hang-up. The relay is held in its refusal of a stranger
// while the next round's events line up: a new connection first, then the
// end's request.
TEST_F(RelayTest, AnEndThatTookItsSideDuringAnAcceptInTheSameRoundStaysToPair) {
  Relay::Limits limits;
  limits.untaken_per_address = 1;
  std::mutex gate_lock;
  std::condition_variable gate_changed;
  bool held = false;
  bool released = false;
  relay_ = Relay::Create(limits, [&](Json::Value event) {
    if (event["st"] != "refused") return;
    std::unique_lock hold(gate_lock);
    held = true;
    gate_changed.notify_all();
    gate_changed.wait_for(hold, std::chrono::seconds(10), [&] { return released; });
  });
  std::string error;
  ASSERT_TRUE(relay_->Start("127.0.0.1", 0, error)) << error;
  auto release = [&] {
    std::lock_guard hold(gate_lock);
    released = true;
    gate_changed.notify_all();
  };
  ASSERT_TRUE(relay_->Expect(7, 11, 22));
  const int end = Net::Testing::ConnectLoopback(relay_->port());
  ASSERT_GE(end, 0);
  sockets_.push_back(end);
  Net::Tools::SetSocketTimeouts(end, 5000);
  // A stranger from another address (its own places), refused once the end
  // was accepted.
  const int stranger = Net::Testing::ConnectLoopbackFrom("127.0.0.2", relay_->port());
  ASSERT_GE(stranger, 0);
  sockets_.push_back(stranger);
  const std::vector<uint8_t> strangers = PeerLink::EncodeRelayRequest({33, 22, 7});
  ASSERT_EQ(::send(stranger, strangers.data(), strangers.size(), MSG_NOSIGNAL), ssize_t(strangers.size()));
  {
    std::unique_lock hold(gate_lock);
    const bool reached = gate_changed.wait_for(hold, std::chrono::seconds(10), [&] { return held; });
    if (!reached) {
      hold.unlock();
      release();
    }
    ASSERT_TRUE(reached);
  }
  sockets_.push_back(Net::Testing::ConnectLoopback(relay_->port()));
  const std::vector<uint8_t> request = PeerLink::EncodeRelayRequest({11, 22, 7});
  const bool sent =
      ::send(end, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  release();
  ASSERT_TRUE(sent);
  ExpectPaired(end, Arrive(22, 11, 7), "paired after the crowded round");
}

// Two real nodes given their secrets, as the server's commands give them,
// link through the relay while a stranger on their own address holds idle
// connections and claims both their sides.
TEST_F(RelayTest, NodesPairWhileAStrangerOnTheirAddressClaimsTheirSides) {
  velmora::test::ScopedMachineRoot machine;
  Net::Testing::TestCA ca;
  ASSERT_TRUE(ca.ok());
  PeerLink::Testing::TrustOnly(ca);
  Relay::Limits limits;
  limits.untaken_per_address = 8;
  StartRelay(limits);
  PeerLink::Testing::PeerNode client(ca, "11", 0x811);
  PeerLink::Testing::PeerNode server(ca, "22", 0x822);
  ASSERT_TRUE(client.Launch());
  ASSERT_TRUE(server.Launch());
  const Relay::Secrets secrets = {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "00112233445566778899aabbccddeeff"};
  ASSERT_TRUE(relay_->Expect(7, 11, 22, secrets));
  PeerLink::Testing::PeerNode* nodes[2] = {&client, &server};
  for (int side = 0; side < 2; ++side) {
    Json::Value message = PeerLink::Testing::ConnectionMessage("7", client, server, *nodes[side]);
    message["red_secret"] = secrets[side];
    ASSERT_TRUE(nodes[side]->connector->RegisterConnection("7", message));
  }
  for (int i = 0; i < 20; ++i) sockets_.push_back(Net::Testing::ConnectLoopback(relay_->port()));
  for (int i = 0; i < 3; ++i) {
    Arrive(11, 22, 7);
    Arrive(22, 11, 7);
  }
  const std::string address = "127.0.0.1:" + std::to_string(relay_->port());
  for (PeerLink::Testing::PeerNode* node : nodes) {
    ASSERT_TRUE(node->connector->ConnectWithTCP("7", PeerLink::Testing::Addresses(address), "1"));
  }
  PeerLink::Testing::Report at_client;
  PeerLink::Testing::Report at_server;
  EXPECT_TRUE(client.delegate.WaitFor("connection", "7", at_client));
  EXPECT_TRUE(server.delegate.WaitFor("connection", "7", at_server));
  SSL::SetTrustSettings(SSL::DefaultTrustSettings());
}

}  // namespace
}  // namespace tarvo::AccountServer
