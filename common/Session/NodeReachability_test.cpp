/*
 * Runs a real nodes manager against listeners on loopback and checks which nodes it calls visible.
 * `ProbeDelegate` stands in for the session and records the notices, while the fixture feeds in
 * reports as JSON and stops the manager at the end. Some peers answer with a certificate, others
 * stay silent or send their bytes slowly, which tests the limits on time and number. Probes run on
 * other threads, so their results are waited for; addresses that need no probe are checked at
 * once.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/Core/WorkLoop.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "common/Net/testing/TricklingPeer.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "common/Session/NodesManagerImpl.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::SessionParts {
namespace {

using SessionTesting::FromText;
using velmora::test::WaitUntil;

// Answers as the session does: reports are kept, the identity is this
// node's, issued by the test's authority.
class ProbeDelegate : public Session::NodesManager::Delegate {
 public:
  // The loop must be running before a manager uses this delegate: confirmed probes post their
  // notices to it.
  explicit ProbeDelegate(SSL::ContextPtr context)
      : context_(std::move(context)), loop_(Core::WorkLoop::Create("reach-test")) {
    loop_->Launch();
  }
  // Stopped here, ahead of the members' own destruction: notices on the loop write to
  // `visibility`, which is destroyed before `loop_`.
  ~ProbeDelegate() override { loop_->Terminate(true); }
  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  SSL::ContextPtr GetSSLContext() override { return context_; }
  // Reports about "100" are therefore about the own node, and "100" is the key looked up in
  // "direct".
  std::string GetNodeId() override { return "100"; }
  std::string GetSessionName() override { return "reach-test"; }
  std::shared_ptr<Settings::User> GetUser() override { return {}; }
  void NodesManagerUpdatedConnection(const std::string&, const std::string&, const std::string&,
                                     const std::string&, bool) override {}
  void NodesManagerDisablesDeviceReconnect(const std::string&, const std::string&) override {}
  bool NodesManagerAsksConnectionOpen(const std::string&) override { return false; }
  void NodesManagerGotInvite(const std::string&) override {}
  void NodesManagerUpdatedNodeStatus(const std::string&, const std::string&) override {}
  void NodesManagerUpdatedDeviceVisibility(const std::string&, const std::string&, bool) override {}
  // Packs a notice into one text so that a test can compare whole lists: "101 visible endpoints"
  // comes from a probe, "101 visible" straight from a report. Locked, as probe notices arrive on
  // the loop's thread and the others on the test's.
  void NodesManagerUpdatedNodeVisibility(const std::string& node, bool visible, bool endpoints) override {
    std::lock_guard<std::mutex> hold(lock_);
    visibility.push_back(node + (visible ? " visible" : " invisible") + (endpoints ? " endpoints" : ""));
  }
  bool NodesManagerUpdatesMasterInfo(const std::string&, const Json::Value&) override { return true; }
  bool NodesManagerAsksConnectionReconnecting(const std::string&) override { return false; }
  bool NodesManagerAsksConnectionKeepdev(const std::string&) override { return false; }
  void NodesManagerSetsConnectionInfo(const std::string&, const Json::Value&) override {}

  std::vector<std::string> Visibility() {
    std::lock_guard<std::mutex> hold(lock_);
    return visibility;
  }

 private:
  SSL::ContextPtr context_;
  std::shared_ptr<Core::WorkLoop> loop_;
  std::mutex lock_;
  std::vector<std::string> visibility;
};

class NodeReachabilityTest : public ::testing::Test {
 protected:
  // The log is cleared so that lines waited for cannot come from an earlier test. Trust is
  // narrowed to the test's authority before the own certificate, with serial 0x100, is put to use.
  void SetUp() override {
    velmora::test::LogCapture::Get().Clear();
    ASSERT_TRUE(ca_.ok());
    PeerLink::Testing::TrustOnly(ca_);
    const auto own = ca_.Issue("node 100", 0x100);
    delegate_ = std::make_unique<ProbeDelegate>(SSL::CreateContext(own.identity, ""));
  }
  void TearDown() override {
    // Null when a test ended before `Start`. Trust settings are global to the process, so they are
    // put back for the tests that follow, once the manager has been stopped.
    if (nodes_) nodes_->Terminate();
    SSL::SetTrustSettings(SSL::DefaultTrustSettings());
  }
  // May be called again within a test: it makes a new manager on the same delegate, whose recorded
  // notices remain.
  void Start(ProbeLimits limits) {
    nodes_ = std::make_shared<NodesManagerImpl>(limits);
    ASSERT_TRUE(nodes_->Launch(delegate_.get()));
  }
  // Notices that need no probe are made inside this call, so they are recorded when it returns.
  void Report(const std::string& node_id, const Json::Value& report) {
    nodes_->UpdateNode(node_id, "", report);
    nodes_->ProcessNetworkInterfaces(node_id, report);
  }

  Net::Testing::TestCA ca_;
  // Declared before `nodes_` and so destroyed after it, as the manager is given a bare pointer to
  // it.
  std::unique_ptr<ProbeDelegate> delegate_;
  std::shared_ptr<NodesManagerImpl> nodes_;
};

TEST_F(NodeReachabilityTest, AListeningNodeIsConfirmedByItsCertificateOthersAreNot) {
  ProbeLimits limits;
  limits.start_delay_ms = 0;
  Start(limits);
  PeerLink::Testing::PeerNode listening(ca_, "101", 0x1A2B);
  ASSERT_TRUE(listening.Launch());
  // A node whose address answers with another node's certificate.
  PeerLink::Testing::PeerNode impostor(ca_, "999", 0x3C4D);
  ASSERT_TRUE(impostor.Launch());
  // The right node, but not with the certificate the server reported.
  PeerLink::Testing::PeerNode reissued(ca_, "104", 0x5E6F);
  ASSERT_TRUE(reissued.Launch());

  // The serial is the hexadecimal form of the 0x1A2B above, and the id matches too, so this is the
  // one node to be confirmed.
  Json::Value report = FromText(R"({"st": "onl", "ssl_crt_no": "1A2B", "addr": {}})");
  report["addr"][listening.Address()] = true;
  Report("101", report);
  // Neither an address nor a "direct" flag: being online does not make a node visible.
  Report("102", FromText(R"({"st": "onl", "ssl_crt_no": "55"})"));
  // The serial is the one the listener really has, so only the node id, 999 instead of 103, can
  // refuse it.
  Json::Value lying = FromText(R"({"st": "onl", "ssl_crt_no": "3C4D", "addr": {}})");
  lying["addr"][impostor.Address()] = true;
  Report("103", lying);
  // Here the id is right and the serial is one off, 0x5E70 against 0x5E6F, so only the serial can
  // refuse it.
  Json::Value stale = FromText(R"({"st": "onl", "ssl_crt_no": "5E70", "addr": {}})");
  stale["addr"][reissued.Address()] = true;
  Report("104", stale);

  ASSERT_TRUE(WaitUntil([this] { return !delegate_->Visibility().empty(); }, std::chrono::seconds(30)));
  // Both refusals are waited for before the list is compared; otherwise the comparison could pass
  // just because those probes had not ended yet.
  ASSERT_TRUE(velmora::test::LogCapture::Get().WaitForLine("ProbeEndpoint", "unexpected peer - node_id 103",
                                                           std::chrono::seconds(30)));
  ASSERT_TRUE(velmora::test::LogCapture::Get().WaitForLine("ProbeEndpoint", "unexpected peer - node_id 104",
                                                           std::chrono::seconds(30)));
  EXPECT_EQ(delegate_->Visibility(), std::vector<std::string>{"101 visible endpoints"});
  EXPECT_TRUE(nodes_->IsNodeVisible("101"));
  EXPECT_EQ(nodes_->GetNodeTCPAddresses("101"), FromText("[\"" + listening.Address() + "\"]"));
  EXPECT_FALSE(nodes_->IsNodeVisible("102"));
  EXPECT_FALSE(nodes_->IsNodeVisible("103"));
  EXPECT_EQ(nodes_->GetNodeTCPAddresses("103"), Json::Value(Json::arrayValue));
  EXPECT_FALSE(nodes_->IsNodeVisible("104"));
}

TEST_F(NodeReachabilityTest, AConfirmedAddressAndTheDirectFlagNeedNoProbe) {
  Start(ProbeLimits{});
  // False means no probe is asked for, so nothing has to listen at these addresses. The name is
  // dropped because only numeric addresses are parsed.
  Report("101", FromText(R"({"st": "onl", "addr": {"[::1]:7000": false, "10.0.0.9:7000": false,
                                                    "name.example:7000": false}})"));
  // Only the entry for the own id "100" counts; the one for "555" is ignored.
  Report("102", FromText(R"({"st": "onl", "direct": {"100": true, "555": false}})"));
  Report("100", FromText(R"({"st": "onl", "addr": {"10.0.0.1:7000": false}})"));
  // The order is that of the stored set, IPv4 ahead of IPv6 here, not that of the report.
  EXPECT_EQ(nodes_->GetNodeTCPAddresses("101"), FromText(R"(["10.0.0.9:7000", "[::1]:7000"])"));
  EXPECT_EQ(nodes_->GetNodeTCPAddresses("100"), Json::Value(Json::arrayValue)) << "the own node's addresses";
  // No waiting: these notices are made during `Report`. None carries "endpoints", as no probe took
  // part, and the own node gives none.
  EXPECT_EQ(delegate_->Visibility(), (std::vector<std::string>{"101 visible", "102 visible"}));
}

// Listeners on loopback that take connections and never answer: every
// probe stalls in its TLS handshake until its bound.
class SilentListeners {
 public:
  explicit SilentListeners(int count) {
    for (int i = 0; i < count; ++i) {
      const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port is left at 0, so the system picks a free one, which `getsockname` reads back
      // below.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      ::listen(socket, 64);
      socklen_t length = sizeof(address);
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
      listeners_.push_back(socket);
      ports_.push_back(ntohs(address.sin_port));
    }
    // Started last, when the lists of sockets and ports are complete, since the thread reads them
    // without a lock.
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentListeners() {
    // The thread sees the flag after at most one 20 ms poll. It must be joined before the sockets
    // are closed, because until then it uses both lists.
    stop_ = true;
    thread_.join();
    for (int socket : listeners_) ::close(socket);
    for (int socket : accepted_) ::close(socket);
  }
  const std::vector<uint16_t>& ports() const { return ports_; }
  // Counts every connection ever taken and never falls, unlike `open`.
  int accepted() const { return accepted_total_; }
  int most_open() const { return most_open_; }
  int open() const { return open_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> polls;
      // Accepted sockets go first, so `polls[i]` belongs to `accepted_[i]`, and the listeners
      // start at index `accepted_.size()`.
      for (int socket : accepted_) polls.push_back({socket, POLLIN, 0});
      for (int socket : listeners_) polls.push_back({socket, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      // Ends first, so a probe thread's next connection is not counted
      // beside the one it has just closed.
      std::vector<int> still;
      for (size_t i = 0; i < accepted_.size(); ++i) {
        // What the probe sends is read and dropped; its end reads as 0.
        char bytes[4096];
        if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            ::recv(accepted_[i], bytes, sizeof(bytes), MSG_DONTWAIT) <= 0) {
          ::close(accepted_[i]);
        } else {
          still.push_back(accepted_[i]);
        }
      }
      // `accepted_` is still the old list here, so the offset holds; it is replaced only after
      // this loop. Each listener gives up at most one connection per round.
      for (size_t i = accepted_.size(); i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        const int socket = ::accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        still.push_back(socket);
        ++accepted_total_;
      }
      accepted_ = still;
      open_ = static_cast<int>(accepted_.size());
      // The peak is taken once per round, after closes and accepts, so it is the number held at
      // the end of a round.
      most_open_ = std::max(most_open_.load(), open_.load());
    }
  }

  std::vector<int> listeners_;
  std::vector<uint16_t> ports_;
  std::vector<int> accepted_;
  // Atomic because the test reads these while the thread runs; the plain vectors above are left to
  // the thread until it is joined.
  std::atomic<int> accepted_total_{0};
  std::atomic<int> most_open_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(NodeReachabilityTest, ProbeLimitsHoldWithSixtyFourAddresses) {
  ProbeLimits limits;
  limits.start_delay_ms = 0;
  // Short, because every probe in this test uses up its full TLS time.
  limits.tls_timeout_ms = 300;
  Start(limits);
  SilentListeners silent(64);
  Json::Value report = FromText(R"({"st": "onl", "ssl_crt_no": "77", "addr": {}})");
  for (uint16_t port : silent.ports()) report["addr"]["127.0.0.1:" + std::to_string(port)] = true;
  // Four nodes report the 64 addresses: each report is looked at up to its
  // bound, and the pending probes stay within theirs.
  const auto started = std::chrono::steady_clock::now();
  for (const char* node : {"101", "102", "103", "104"}) Report(node, report);
  // Reaching the limit shows that the queue was filled; that it is not exceeded is checked further
  // down.
  ASSERT_TRUE(WaitUntil([&] { return silent.accepted() == static_cast<int>(limits.max_pending); },
                        std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return silent.open() == 0; }, std::chrono::seconds(30)));
  // With 32 probes, five at a time and 300 ms each, seven rounds take about 2.1 seconds, so the
  // bound of 20 leaves ample room for a slow machine.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The listeners see a probe's close only at their next look, so a probe
  // that closed and the one that took its place can both be counted once;
  // without the bound all 32 would be open at once.
  EXPECT_LE(silent.most_open(), limits.threads + 1);
  // 32 probes, five at a time, each given up after its TLS bound.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  // Checked again now that all connections have ended: a further probe would have raised the
  // total.
  EXPECT_EQ(silent.accepted(), static_cast<int>(limits.max_pending)) << "nothing past the bound is probed";
  for (const char* node : {"101", "102", "103", "104"}) EXPECT_FALSE(nodes_->IsNodeVisible(node));

  // Probes stalled at Terminate end within their bound.
  Report("105", report);
  // At least one probe must be stalled in its handshake, or `Terminate` would have nothing to wait
  // for and the timing would prove little.
  ASSERT_TRUE(WaitUntil([&] { return silent.open() > 0; }, std::chrono::seconds(10)));
  const auto stopping = std::chrono::steady_clock::now();
  nodes_->Terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

// An address whose listener trickles its bytes, each well within the TLS
// bound, in the handshake or, once that is done, in place of its close
// notification: the probe still ends at that bound and gives its prober
// thread back, rather than keep it (and the manager's Terminate) for as long
// as the listener likes. A probe whose handshake was done still counts.
TEST_F(NodeReachabilityTest, AProbeTheListenerTricklesEndsAtItsBound) {
  const struct {
    const char* name;
    bool handshake_done;
  } cases[] = {{"in the handshake", false}, {"in the shutdown", true}};
  ProbeLimits limits;
  limits.start_delay_ms = 0;
  limits.tls_timeout_ms = 1000;
  // Id and serial match the report below, so a finished handshake is enough to confirm the node.
  const SSL::ContextPtr listener_context = SSL::CreateContext(ca_.Issue("node 101", 0x77).identity, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh manager, so the first case's node table cannot affect the second.
    Start(limits);
    Net::Testing::LoopbackListener listener;
    Json::Value report = FromText(R"({"st": "onl", "ssl_crt_no": "77", "addr": {}})");
    report["addr"]["127.0.0.1:" + std::to_string(listener.port())] = true;
    Report("101", report);
    const int taken = listener.AcceptWithin(10000);
    ASSERT_GE(taken, 0);
    // The test plays the server by hand here, so the probe gets past the handshake and reaches its
    // shutdown.
    if (c.handshake_done) {
      ::SSL* ssl = Net::CreateSSL(taken, listener_context.get(), true);
      ASSERT_NE(nullptr, ssl);
      // `SSL_free` sends no close notification, so the probe is still waiting for one when the
      // trickling starts on the same socket.
      SSL_free(ssl);
    }
    Net::Testing::TricklingPeer trickling(taken, c.handshake_done ? Net::Testing::TricklingPeer::Record::kApplicationData
                                                                   : Net::Testing::TricklingPeer::Record::kHandshake);
    // Eight seconds against a TLS bound of one: late enough for a slow machine, yet a probe held
    // by the trickle would still be caught.
    EXPECT_TRUE(WaitUntil([&] { return trickling.ended(); }, std::chrono::seconds(8)))
        << "the probe outlived its TLS bound";
    if (c.handshake_done) {
      // Waited for, because the probe stores the address only after it has closed its socket,
      // which is what ends the trickle.
      EXPECT_TRUE(WaitUntil([&] { return nodes_->IsNodeVisible("101"); }, std::chrono::seconds(5)));
    } else {
      EXPECT_FALSE(nodes_->IsNodeVisible("101"));
    }
    // Stops this manager before the next case replaces it; after the last case the fixture's
    // `TearDown` calls it once more.
    nodes_->Terminate();
  }
}

}  // namespace
}  // namespace tarvo::SessionParts
