#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/PeerLink/PeerConnector.h"
#include "common/Session/DeviceConnectionsImpl.h"
#include "common/Session/NodesManagerImpl.h"
#include "testing/LogCapture.h"
#include "tests/session/SessionAccountServerFixture.h"
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"

namespace tarvo::SessionTesting {
namespace {

constexpr char kDevice[] = "USB/VID_1234&PID_5678&REV_0100";

// Compact text, so that a difference reads.
std::string Text(const Json::Value& value) { return JSON::ToString(value); }

// The serial of a PEM certificate as the account server announces it.
std::string SerialHex(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!certificate) return "";
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr);
  char* hex = BN_bn2hex(number);
  std::string text = hex;
  OPENSSL_free(hex);
  BN_free(number);
  X509_free(certificate);
  return text;
}

// One node's real parts: the peer-link connector, the device connections
// with scripted translators on the driver side, the nodes manager.
struct RealParts {
  std::shared_ptr<USB::Testing::ScriptedSource> translators = std::make_shared<USB::Testing::ScriptedSource>();
  std::shared_ptr<USB::Testing::ScriptedTranslator> translator = std::make_shared<USB::Testing::ScriptedTranslator>();

  // Whether the node's link handshakes offer the sealed packet form (an
  // older node offers nothing).
  bool offers = true;
  // The node's device connections, once its session made them.
  std::weak_ptr<SessionParts::DeviceConnectionsImpl> connections;
  // How long their stop waits for them.
  uint64_t terminate_wait_ms = 10000;

  void Into(Session::Parts& parts) {
    translators->client = translator;
    translators->server = translator;
    parts.device_connector = [offers = offers] {
      PeerLink::ConnectorLimits limits;
      if (offers) limits.connection_offers = SessionParts::DeviceConnectionsImpl::HandshakeOffers();
      return PeerLink::CreateDeviceConnector(limits);
    };
    parts.device_connections = [this, source = translators] {
      SessionParts::DeviceConnectionsOptions options;
      options.translators = source;
      options.terminate_wait_ms = terminate_wait_ms;
      auto made = std::make_shared<SessionParts::DeviceConnectionsImpl>(std::move(options));
      connections = made;
      return made;
    };
    parts.nodes_manager = [] { return std::make_shared<SessionParts::NodesManagerImpl>(); };
  }
};

// Records the notifications; the end of a connection, which the session
// reports on that connection's own thread, may be held back meanwhile.
class GatedControl : public RecordingControl {
 public:
  void NotifyConnectionStatus(const std::string& connection_id, const std::string& node_id,
                              const std::string& device_id, const std::string& status, bool auto_connect) override {
    if (holding && status == "deleted") {
      entered.Post();
      released.TimedWait(30000);
    }
    RecordingControl::NotifyConnectionStatus(connection_id, node_id, device_id, status, auto_connect);
  }

  // Ends notified from now on wait (at most 30 s) for `released`.
  std::atomic<bool> holding = false;
  Core::Semaphore entered;
  Core::Semaphore released;
};

// Two nodes of one account signed in to the account server of our own: the
// fixture's node shares a device, a second node uses it. The server's
// commands are scripted through its scenario interface.
class SessionDeviceConnectionsTest : public SessionAccountServerTest {
 protected:
  // Whether the using node offers the sealed packet form.
  virtual bool UsingNodeOffers() const { return true; }
  // How long the using node's connections' stop waits for them.
  virtual uint64_t UsingNodeStopBoundMs() const { return 10000; }

  void SetUp() override {
    SessionAccountServerTest::SetUp();
    client_parts_.offers = UsingNodeOffers();
    client_parts_.terminate_wait_ms = UsingNodeStopBoundMs();
    server_serial_ = SerialHex(user_->GetIdent());
    server_parts_.Into(parts_);
    parts_.timings.shared_device_close_ms = 200;
    user_->SetP2PPort(static_cast<uint16_t>(Net::Testing::FreeLoopbackPort()));
    user_->SetDeviceLocked(kDevice, false, false);
    user_->SetDeviceShared(kDevice, true);
    ASSERT_TRUE(user_->Save());
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SignedIn());
    session_->UpdateDevices({{kDevice, std::make_shared<USB::Testing::FakeUsbDevice>(kDevice)}});

    const AccountServer::Testing::KeyAndRequest key = AccountServer::Testing::MakeKeyAndRequest("client-hid");
    const auto registration = (*server_)->RegisterNode(kEmail, "client-hid", "client", key.request);
    ASSERT_EQ(registration.error, "");
    client_id_ = registration.nid;
    client_serial_ = SerialHex(registration.certificate);
    client_user_ = Settings::User::Get(user_name_ + "-client", kEmail);
    client_user_->SetEmail(kEmail);
    client_user_->SetIdent(registration.certificate + key.key);
    client_user_->SetP2PPort(static_cast<uint16_t>(Net::Testing::FreeLoopbackPort()));
    ASSERT_TRUE(client_user_->Save());
    Session::Parts client_parts = parts_;
    client_parts.control = [control = client_control_] { return control; };
    client_parts_.Into(client_parts);
    client_ = std::dynamic_pointer_cast<SessionImpl>(
        Session::Create(client_user_, [](std::shared_ptr<Settings::User>, const std::string&) {}, client_parts));
    ASSERT_TRUE(client_);
    ASSERT_TRUE(WaitFor([this] { return client_->Requests().ControlWantsServerLoginStatus(); }));
  }
  void TearDown() override {
    client_control_->holding = false;
    client_control_->released.Post();
    if (client_) client_->Terminate();
    client_.reset();
    SessionAccountServerTest::TearDown();
  }

  // The server sends `command` to `node` under a fresh tag; the node's
  // answer, null when none came.
  Json::Value Send(const std::string& node, Json::Value command) {
    command["tag"] = "t-" + std::to_string(++tags_);
    const uint64_t since = (*server_)->EventCursor();
    EXPECT_EQ((*server_)->Send(node, command), 1);
    return FromNode(node, FromText(R"({"tag": ")" + command["tag"].asString() + R"("})"), since);
  }
  Json::Value FromNode(const std::string& node, Json::Value match, uint64_t since) {
    Json::Value event;
    Json::Value pattern;
    pattern["type"] = "frame";
    pattern["dir"] = "in";
    pattern["nid"] = node;
    pattern["frame"] = match;
    if (!(*server_)->Wait(pattern, 30000, since, &event)) return Json::Value();
    Json::Value frame = event["frame"];
    frame.removeMember("tag");
    return frame;
  }
  // The connection's announcement as `receiver` gets it.
  Json::Value Announcement(const char* command, const std::string& receiver) {
    Json::Value message;
    message["cmd"] = command;
    message["cid"] = "301";
    message["devid"] = kDevice;
    message["nid_server"] = node_id_;
    message["nid_client"] = client_id_;
    message["phase"] = "301:tcp";
    message["zip"] = "lz4";
    message["ssl_crt_other"] = receiver == node_id_ ? client_serial_ : server_serial_;
    return message;
  }

  RealParts server_parts_;
  RealParts client_parts_;
  std::string server_serial_;
  std::string client_id_;
  std::string client_serial_;
  std::shared_ptr<Settings::User> client_user_;
  const std::shared_ptr<GatedControl> client_control_ = std::make_shared<GatedControl>();
  std::shared_ptr<SessionImpl> client_;
  int tags_ = 0;
};

TEST_F(SessionDeviceConnectionsTest, AConnectionStartsReportsItsStatisticsAndEnds) {
  // Every report of the connection's state, as "node: frame" (the duration
  // left out: it counts seconds).
  std::mutex lock;
  std::vector<std::string> reports;
  const int subscription = (*server_)->Subscribe([&](const Json::Value& event) {
    if (event["type"] != "frame" || event["dir"] != "in" || event["frame"]["cmd"] != "conn_info") return;
    Json::Value frame = event["frame"];
    for (const char* member : {"tag", "cmd", "cid", "duration"}) frame.removeMember(member);
    const std::string who = event["nid"] == node_id_ ? "sharing" : "using";
    std::lock_guard<std::mutex> hold(lock);
    reports.push_back(who + ": " + Text(frame).substr(0, Text(frame).size() - 1));
  });
  auto reports_count = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return reports.size();
  };

  Json::Value tcp = Announcement("conn_tcp", client_id_);
  tcp["tcp_addr"].append("127.0.0.1:" + std::to_string(user_->GetP2PPort()));
  struct Step {
    const char* name;
    bool sharing;
    Json::Value command;
    const char* answer;
    size_t reports_after;
  } steps[] = {
      {"the sharing node waits for the link", true, Announcement("conn_accept", node_id_), "OK", 0},
      {"the using node connects", false, tcp, "OK", 1},
      {"the sharing side starts", true, FromText(R"({"cmd": "conn_share", "cid": "301", "phase": "301:share"})"), "OK",
       1},
      {"the using side starts", false, FromText(R"({"cmd": "conn_add_remote", "cid": "301", "phase": "301:add"})"),
       "OK", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Json::Value answer = Send(step.sharing ? node_id_ : client_id_, step.command);
    EXPECT_EQ(answer["err"], step.answer);
    EXPECT_EQ(answer["cid"], "301");
    EXPECT_TRUE(WaitFor([&] { return reports_count() >= step.reports_after; }));
  }

  // A request record crosses from the using node to the sharing node, and
  // both count it.
  client_parts_.translator->Push(USB::Testing::Bytes(2000, 0x5A));
  ASSERT_TRUE(server_parts_.translator->WaitForReceived(1, std::chrono::seconds(20)));
  Json::Value using_stats(Json::objectValue);
  Json::Value sharing_stats(Json::objectValue);
  ASSERT_TRUE(client_->Requests().ControlWantsConnectionStats("301", using_stats));
  ASSERT_TRUE(session_->Requests().ControlWantsConnectionStats("301", sharing_stats));
  EXPECT_GT(using_stats["kbytes_out"].asDouble(), 0.0);
  EXPECT_GT(sharing_stats["kbytes_in"].asDouble(), 0.0);
  EXPECT_TRUE(using_stats["kbytes_in"].isDouble());

  // The user of the device disconnects: the using node closes at once, the
  // link's end ends the sharing side too, whose own stop then finds nothing.
  Json::Value stop = FromText(R"({"cmd": "conn_stop", "cid": "301", "reason": "disconnect"})");
  EXPECT_EQ(Send(client_id_, stop)["err"], "OK");
  EXPECT_TRUE(WaitFor([&] { return reports_count() >= 3; }));
  // The sharing side reports its end before it forgets the connection: its
  // stop finds nothing only once the connection is gone.
  EXPECT_TRUE(WaitFor([&] {
    const auto connections = server_parts_.connections.lock();
    return connections && connections->GetConnections().empty();
  }));
  EXPECT_EQ(Send(node_id_, stop)["err"], "OK");
  EXPECT_TRUE(WaitFor([&] { return reports_count() >= 4; }));
  (*server_)->Unsubscribe(subscription);

  std::vector<std::string> ends(reports.begin() + 1, reports.begin() + 3);
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(reports.front(), R"(using: {"phase":"301:tcp","reason":"OK","st":"connected"})");
  EXPECT_EQ(ends, (std::vector<std::string>{R"(sharing: {"phase":"301:share","st":"disconnected"})",
                                            R"(using: {"phase":"301:add","st":"disconnected"})"}));
  EXPECT_EQ(reports.back(), R"(sharing: {"phase":"","reason":"disconnect","st":"aborted"})");
  Json::Value gone(Json::objectValue);
  EXPECT_FALSE(client_->Requests().ControlWantsConnectionStats("301", gone));
  EXPECT_EQ(server_parts_.translators->destroyed, 1) << "the shared device's translator was given back";
}

// A connection's end reaches the session on the connection's own thread;
// the session's stop waits for it with a bound, and its owner may let go of
// it once the stop gave up. The end, still inside the session, keeps it
// until done, and the session goes with it.
class SessionStopBoundTest : public SessionDeviceConnectionsTest {
 protected:
  uint64_t UsingNodeStopBoundMs() const override { return 300; }
};

TEST_F(SessionStopBoundTest, AConnectionsEndPastTheStopKeepsTheSessionUntilDone) {
  Json::Value tcp = Announcement("conn_tcp", client_id_);
  tcp["tcp_addr"].append("127.0.0.1:" + std::to_string(user_->GetP2PPort()));
  EXPECT_EQ(Send(node_id_, Announcement("conn_accept", node_id_))["err"], "OK");
  const uint64_t since = (*server_)->EventCursor();
  EXPECT_EQ(Send(client_id_, tcp)["err"], "OK");
  ASSERT_EQ(FromNode(client_id_, FromText(R"({"cmd": "conn_info", "st": "connected"})"), since)["reason"], "OK");

  client_control_->holding = true;
  EXPECT_EQ(Send(client_id_, FromText(R"({"cmd": "conn_stop", "cid": "301", "reason": "disconnect"})"))["err"], "OK");
  ASSERT_TRUE(client_control_->entered.TimedWait(30000)) << "the end reached the session";
  client_->Terminate();
  auto& log = velmora::test::LogCapture::Get();
  EXPECT_TRUE(log.Contains("Terminate", "did not terminate in time"));
  // Told by its log line rather than by a weak reference, which would keep
  // its memory: a report that outlived it is then a use after free.
  const std::string gone = "Session '" + std::string(kEmail) + "' destructed.";
  const size_t gone_before = log.Count(gone);
  client_.reset();
  EXPECT_EQ(log.Count(gone), gone_before) << "the end under way holds the session";
  client_control_->released.Post();
  EXPECT_TRUE(WaitFor([&] { return log.Count(gone) > gone_before; }));
}

// Records cross an encrypted connection both ways, sealed with AES-256-GCM
// when both nodes offered it and under RC4 when the using node is an older
// one that offers nothing.
class SessionSealedConnectionTest : public SessionDeviceConnectionsTest,
                                    public ::testing::WithParamInterface<bool> {
 protected:
  bool UsingNodeOffers() const override { return GetParam(); }
};

TEST_P(SessionSealedConnectionTest, RecordsCrossIntactInTheFormBothNodesOffered) {
  auto& log = velmora::test::LogCapture::Get();
  const char kSealed[] = "Connection #301 seals its request bodies with AES-256-GCM";
  const size_t sealed_before = log.Count(kSealed);
  // The account server gives both nodes the connection's key (32 bytes).
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  Json::Value accept = Announcement("conn_accept", node_id_);
  accept["symmetric_key"] = key;
  Json::Value tcp = Announcement("conn_tcp", client_id_);
  tcp["symmetric_key"] = key;
  tcp["tcp_addr"].append("127.0.0.1:" + std::to_string(user_->GetP2PPort()));
  EXPECT_EQ(Send(node_id_, accept)["err"], "OK");
  const uint64_t since = (*server_)->EventCursor();
  EXPECT_EQ(Send(client_id_, tcp)["err"], "OK");
  ASSERT_EQ(FromNode(client_id_, FromText(R"({"cmd": "conn_info", "st": "connected"})"), since)["reason"], "OK");
  EXPECT_EQ(Send(node_id_, FromText(R"({"cmd": "conn_share", "cid": "301", "phase": "301:share"})"))["err"], "OK");
  EXPECT_EQ(Send(client_id_, FromText(R"({"cmd": "conn_add_remote", "cid": "301", "phase": "301:add"})"))["err"],
            "OK");

  const USB::Testing::Bytes request(3000, 0x5A);
  USB::Testing::Bytes answer(1500);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 7);
  client_parts_.translator->Push(request);
  ASSERT_TRUE(server_parts_.translator->WaitForReceived(1, std::chrono::seconds(30)));
  server_parts_.translator->Push(answer);
  ASSERT_TRUE(client_parts_.translator->WaitForReceived(1, std::chrono::seconds(30)));
  EXPECT_EQ(server_parts_.translator->Received(), std::vector<USB::Testing::Bytes>{request});
  EXPECT_EQ(client_parts_.translator->Received(), std::vector<USB::Testing::Bytes>{answer});
  // Each node says when its connection seals; with an older peer neither does.
  EXPECT_EQ(log.Count(kSealed) - sealed_before, GetParam() ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(UsingNode, SessionSealedConnectionTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OffersAesGcm" : "OffersNothing";
                         });

// A channel between the two nodes, set up, handed over and stopped at the
// account server's orders.
TEST_F(SessionDeviceConnectionsTest, AChannelIsSetUpUsedForChatAndStopped) {
  std::mutex lock;
  std::vector<std::string> reports;
  const int subscription = (*server_)->Subscribe([&](const Json::Value& event) {
    if (event["type"] != "frame" || event["dir"] != "in" || event["frame"]["cmd"] != "chan_info") return;
    Json::Value frame = event["frame"];
    for (const char* member : {"tag", "cmd", "chid", "tcp_addr"}) frame.removeMember(member);
    const std::string who = event["nid"] == node_id_ ? "accepting" : "connecting";
    std::lock_guard<std::mutex> hold(lock);
    reports.push_back(who + ": " + Text(frame).substr(0, Text(frame).size() - 1));
  });
  auto reports_count = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return reports.size();
  };
  auto channel = [&](const char* command, const std::string& peer, const std::string& peer_serial) {
    Json::Value message;
    message["cmd"] = command;
    message["chid"] = "401";
    message["peer_nid"] = peer;
    message["peer_crt"] = peer_serial;
    message["phase"] = "401:tcp";
    return message;
  };
  Json::Value tcp = channel("chan_tcp", node_id_, server_serial_);
  tcp["tcp_addr"].append("127.0.0.1:" + std::to_string(user_->GetP2PPort()));
  const Json::Value use = FromText(R"({"cmd": "chan_use", "chid": "401", "use": "chat"})");
  const Json::Value stop = FromText(R"({"cmd": "chan_stop", "chid": "401", "phase": "401:tcp"})");
  struct Step {
    const char* name;
    bool accepting;
    Json::Value command;
    const char* answer;
    size_t reports_after;
  } steps[] = {
      {"the accepting node waits", true, channel("chan_accept", client_id_, client_serial_), "OK", 0},
      {"the other connects", false, tcp, "OK", 1},
      {"the accepting node hands its end to chat", true, use, "OK", 1},
      {"so does the other", false, use, "OK", 1},
      {"a used channel is no longer pending: its stop is answered as aborted", true, stop, "OK", 2},
      {"an unknown channel's use is refused", false, FromText(R"({"cmd": "chan_use", "chid": "402", "use": "chat"})"),
       "error", 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(Send(step.accepting ? node_id_ : client_id_, step.command)["err"], step.answer);
    EXPECT_TRUE(WaitFor([&] { return reports_count() >= step.reports_after; }));
  }
  (*server_)->Unsubscribe(subscription);
  EXPECT_EQ(reports, (std::vector<std::string>{R"(connecting: {"phase":"401:tcp","st":"connected"})",
                                               R"(accepting: {"phase":"401:tcp","st":"aborted"})"}));
}

}  // namespace
}  // namespace tarvo::SessionTesting
