#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/Net/SSLContext.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Session/Chat/ChatManagerImpl.h"
#include "common/Session/IdleParts.h"
#include "testing/ManualClock.h"
#include "testing/LogCapture.h"
#include "tests/session/SessionAccountServerFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

TEST_F(SessionAccountServerTest, SignsInOnTheSecondPortWhenTheFirstIsClosed) {
  (*server_)->ClosePort(0);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignedIn());
  const Json::Value status = LastStatus();
  EXPECT_TRUE(status["server"]["connected"].asBool());
  EXPECT_TRUE(status["server"]["logged"].asBool());
  EXPECT_EQ(session_->GetNodeId(), node_id_);
  EXPECT_TRUE(LogCapture::Get().Contains("", "to '[127.0.0.1]:" + std::to_string(ports_[1]) + "'"));
}

TEST_F(SessionAccountServerTest, HelloWithProtocol3AsksForAnUpgradeAndSignsOut) {
  (*server_)->SetHello(3, 30);
  ASSERT_TRUE(Start());
  EXPECT_EQ(NextLogout(), "unsupported_protocol");
  EXPECT_GE(upgrades_, 1);
  const std::vector<std::string> notes = control_->Notifications();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "required_software_upgrade"), notes.end());
  EXPECT_EQ(Settings::User::TakeLogoutReason(user_name_), "unsupported_protocol");
}

TEST_F(SessionAccountServerTest, RefusedLoginSignsOutWithTheServersError) {
  Json::Value match;
  match["cmd"] = "login";
  (*server_)->RefuseLogin(match, "bad_account", 1);
  ASSERT_TRUE(Start());
  EXPECT_EQ(NextLogout(), "bad_account");
  EXPECT_EQ(upgrades_, 0);
}

TEST_F(SessionAccountServerTest, GoodbyeStoresTheReasonAndEmptiesTheIdentity) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignedIn());
  ASSERT_TRUE((*server_)->Goodbye(node_id_, "node_logout"));
  EXPECT_EQ(NextLogout(), "node_logout");
  EXPECT_EQ(Settings::User::TakeLogoutReason(user_name_), "node_logout");
  EXPECT_EQ(Reload(kEmail)->GetIdent(), "");
}

// The login is swallowed: the watchdog resets the link and the session
// comes back after the retry delay (both shortened here).
TEST_F(SessionAccountServerTest, WatchdogResetsAnUnansweredLoginAndRetries) {
  Json::Value match;
  match["cmd"] = "login";
  Json::Value drop;
  drop["drop"] = true;
  (*server_)->AddRule(match, drop);
  const uint64_t since = (*server_)->EventCursor();
  parts_.timings.signin_watchdog_ms = 500;
  ASSERT_TRUE(Start());
  Json::Value closed;
  closed["type"] = "link";
  closed["st"] = "closed";
  ASSERT_TRUE(WaitForEvent(closed, since));
  EXPECT_TRUE(LogCapture::Get().Contains("", "still haven't logged in"));
  Json::Value login;
  login["type"] = "frame";
  login["dir"] = "in";
  login["cmd"] = "login";
  const uint64_t after_close = (*server_)->EventCursor();
  EXPECT_TRUE(WaitForEvent(login, after_close));
}

// Renewal through "get_new_certificate": a good answer replaces the identity
// with one the server signed anew; a broken one leaves it as it was.
TEST_F(SessionAccountServerTest, RenewalOfAShortLivedCertificate) {
  struct Case {
    const char* name;
    bool broken_answer;
  } cases[] = {{"signed by the server", false}, {"broken certificate", true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.broken_answer) {
      Json::Value match;
      match["cmd"] = "get_new_certificate";
      Json::Value reply;
      reply["reply"]["err"] = "OK";
      reply["reply"]["certificate"] = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
      (*server_)->AddRule(match, reply);
    }
    const std::string old_identity = user_->GetIdent();
    user_->SetActivity(true);
    const uint64_t since = (*server_)->EventCursor();
    ASSERT_TRUE(Start());
    Json::Value request;
    request["type"] = "frame";
    request["dir"] = "in";
    request["cmd"] = "get_new_certificate";
    ASSERT_TRUE(WaitForEvent(request, since));
    if (test.broken_answer) {
      EXPECT_TRUE(WaitFor([] { return LogCapture::Get().Contains("", "Failed to 'get_new_certificate'"); }));
      EXPECT_EQ(user_->GetIdent(), old_identity);
      EXPECT_EQ(Reload(kEmail)->GetIdent(), old_identity);
    } else {
      // Saved and set up: the set-up runs last.
      ASSERT_TRUE(WaitFor([] { return LogCapture::Get().Count("Successfully setup Identity of Session") >= 2; }));
      const std::string renewed = user_->GetIdent();
      EXPECT_NE(renewed, old_identity);
      EXPECT_TRUE(SSL::ValidateIdentity(renewed, true));
    }
    EXPECT_TRUE(CurrentStatus()["ssl"]["crt_valid"].asBool());
    session_->Terminate();
    session_.reset();
    user_ = Reload(kEmail);
    LogCapture::Get().Clear();
  }
}

// The node's devices, interfaces and mappings reach the server's record of
// the node: whole in the login, then as differences.
TEST_F(SessionAccountServerTest, DevicesInterfacesAndMappingsReachTheServer) {
  constexpr char kShared[] = "USB/VID_1234&PID_5678&REV_0100&SN_shared";
  constexpr char kLater[] = "USB/VID_1234&PID_5678&REV_0100&SN_later";
  user_->SetDeviceLocked(kShared, false, false);
  user_->SetDeviceLocked(kLater, false, false);
  auto network = std::make_shared<FakeLocalNetwork>();
  network->initial_interfaces = Net::Info::Interfaces{TestInterface("02-00-00-00-00-01", {"10.1.0.2"})};
  network->initial_mappings = TestEndpoints({{"100.64.0.5", 50001}});
  parts_.local_network = [network] { return network; };
  // The server is reached only once the devices are in: until then the
  // session tries a closed loopback port.
  std::atomic<bool> reachable = false;
  const auto endpoints = parts_.master_endpoints;
  parts_.master_endpoints = [&reachable, endpoints] {
    return reachable ? endpoints() : Net::TCPConnector::Endpoints{{"127.0.0.1", "1"}};
  };
  const uint64_t since = (*server_)->EventCursor();
  ASSERT_TRUE(Start());
  session_->UpdateDevices({{kShared, std::make_shared<FakeUsbDevice>(kShared, "shared")}});
  reachable = true;
  Json::Value login;
  login["type"] = "frame";
  login["dir"] = "in";
  login["cmd"] = "login";
  Json::Value event;
  ASSERT_TRUE((*server_)->Wait(login, 30000, since, &event));
  const Json::Value& node = event["frame"]["x_node"]["node"];
  EXPECT_EQ(node["devs"][kShared]["st"], "onl");
  EXPECT_EQ(node["addr"]["10.1.0.2:40001"], true);
  EXPECT_EQ(node["addr"]["100.64.0.5:50001"], true);
  ASSERT_TRUE(SignedIn());

  const uint64_t after_login = (*server_)->EventCursor();
  session_->UpdateDevices({{kLater, std::make_shared<FakeUsbDevice>(kLater, "later")}});
  ASSERT_TRUE(network->PublishInterfaces({TestInterface("02-00-00-00-00-01", {"10.1.0.3"})}));
  ASSERT_TRUE(network->PublishMappings(TestEndpoints({{"100.64.0.6", 50001}}), "[]"));
  Json::Value mapping;
  mapping["type"] = "frame";
  mapping["dir"] = "in";
  mapping["cmd"] = "inf_nod";
  mapping["x_node"]["node"]["addr"]["100.64.0.6:50001"] = true;
  ASSERT_TRUE(WaitForEvent(mapping, after_login));
  const Json::Value state = (*server_)->State();
  Json::Value record;
  for (const Json::Value& candidate : state["nodes"]) {
    if (candidate["nid"].asString() == node_id_) record = candidate;
  }
  EXPECT_FALSE(record["devs"].isMember(kShared));
  EXPECT_TRUE(record["devs"].isMember(kLater));
  std::set<std::string> addresses;
  for (const Json::Value& address : record["addr"]) addresses.insert(address.asString());
  EXPECT_EQ(addresses, (std::set<std::string>{"10.1.0.3:40001", "100.64.0.6:50001"}));
}

// Commands the session does not know are answered "not_supported" with the
// command's connection id, else its channel id.
TEST_F(SessionAccountServerTest, UnknownCommandsAreAnsweredNotSupported) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignedIn());
  struct Case {
    const char* id_name;
    const char* id;
  } cases[] = {{"cid", "c5"}, {"chid", "h7"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.id_name);
    const uint64_t since = (*server_)->EventCursor();
    Json::Value command;
    command["cmd"] = "conn_teleport";
    command["tag"] = std::string("as-") + test.id;
    command[test.id_name] = test.id;
    ASSERT_EQ((*server_)->Send(node_id_, command), 1);
    Json::Value answer;
    answer["type"] = "frame";
    answer["dir"] = "in";
    answer["cmd"] = "conn_teleport";
    answer["err"] = "not_supported";
    answer[test.id_name] = test.id;
    EXPECT_TRUE(WaitForEvent(answer, since));
  }
}

// The account information of the login answer, and banners the server adds
// and withdraws later.
TEST_F(SessionAccountServerTest, AccountInformationAndBanners) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignedIn());
  EXPECT_TRUE(WaitFor([this] { return user_->GetNodeName() == "node"; }));
  EXPECT_FALSE(user_->GetIdUser().empty());
  auto shown = [this](const char* id) {
    const std::vector<Json::Value> records = control_->BannerRecords();
    return !records.empty() && records.back()["banners"].isMember(id);
  };
  Json::Value banner;
  banner["valid"] = true;
  banner["text"] = "Maintenance tonight";
  (*server_)->SetBanner("b7", banner);
  EXPECT_TRUE(WaitFor([&] { return shown("b7"); }));
  banner["valid"] = false;
  (*server_)->SetBanner("b7", banner);
  EXPECT_TRUE(WaitFor([&] { return !shown("b7"); }));
}

// A device that comes while the login waits for its answer is sent in full
// once signed in.
TEST_F(SessionAccountServerTest, DeviceChangeDuringSignInIsSentAfterIt) {
  constexpr char kDevice[] = "USB/VID_1234&PID_5678&REV_0100&SN_during";
  user_->SetDeviceLocked(kDevice, false, false);
  Json::Value login;
  login["cmd"] = "login";
  Json::Value delay;
  delay["delay_ms"] = 1000;
  (*server_)->AddRule(login, delay);
  const uint64_t since = (*server_)->EventCursor();
  ASSERT_TRUE(Start());
  Json::Value sent;
  sent["type"] = "frame";
  sent["dir"] = "in";
  sent["cmd"] = "login";
  ASSERT_TRUE(WaitForEvent(sent, since));
  session_->UpdateDevices({{kDevice, std::make_shared<FakeUsbDevice>(kDevice, "during")}});
  ASSERT_TRUE(SignedIn());
  Json::Value report;
  report["type"] = "frame";
  report["dir"] = "in";
  report["cmd"] = "inf_nod";
  report["x_node"]["node"]["devs"][kDevice]["st"] = "onl";
  EXPECT_TRUE(WaitForEvent(report, since));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Fixing devices list"));
}

TEST_F(SessionAccountServerTest, NodeRenameAskedByADesktopClientIsAnsweredSavedAndShown) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignedIn());
  Json::Value request;
  request["cmd"] = "node_set_name";
  request["tag"] = "client-3";
  request["nid"] = node_id_;
  request["name"] = "renamed";
  Core::Semaphore answered;
  Json::Value answer;
  ASSERT_TRUE(OnLoop([&] {
    return session_->Requests().ControlRequestsMaster(
        request, nullptr,
        [&](const Json::Value& packet) {
          answer = packet;
          answered.Post();
        },
        [&](const std::string&, const Json::Value& packet) {
          answer = packet;
          answered.Post();
        });
  }));
  ASSERT_TRUE(answered.TimedWait(30000));
  EXPECT_EQ(answer["err"], "OK");
  EXPECT_EQ(answer["tag"], "client-3") << "the asker's tag comes back";
  EXPECT_EQ(answer["name"], "renamed");
  // The server tells every node of the account; this one keeps the name and
  // shows it.
  ASSERT_TRUE(WaitFor([this] { return user_->GetNodeName() == "renamed"; }));
  EXPECT_TRUE(WaitFor([this] {
    const std::vector<std::string> notes = control_->Notifications();
    return std::count(notes.begin(), notes.end(), "node_info") >= 2;  // sign-in's and the rename's
  }));
  EXPECT_EQ(Settings::User::LoadRecord(user_name_, kEmail)["nodename"], "renamed") << "saved";
}

}  // namespace
}  // namespace tarvo::SessionTesting

namespace tarvo::SessionTesting {
namespace {

// The session's chat manager asks the account server for chat channels
// through the session's link: the acknowledgement keeps the request alive
// and the final answer decides. The chat's delays wait on a clock of the
// test's own.
TEST_F(SessionAccountServerTest, ChatOpenTravelsThroughTheSessionAndTheServersAnswerDecides) {
  const AccountServer::Testing::KeyAndRequest key = AccountServer::Testing::MakeKeyAndRequest("other-hid");
  const auto other = (*server_)->RegisterNode(kEmail, "other-hid", "other", key.request);
  ASSERT_EQ(other.error, "");
  auto clock = std::make_shared<velmora::test::ManualClock>();
  auto chat = ChatManagerImpl::Create(clock);
  parts_.chat_manager = [chat] { return chat; };
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignedIn());

  struct Case {
    std::string nid;
    int state;
    const char* status;
  };
  for (const Case& c : {Case{other.nid, ChatManagerImpl::kFailed, "offline"},
                        Case{"987654", ChatManagerImpl::kFailed, "deleted"}}) {
    SCOPED_TRACE(c.nid);
    const uint64_t since = (*server_)->EventCursor();
    ASSERT_TRUE(chat->Gui_OpenChat(c.nid));
    Json::Value request;
    request["type"] = "frame";
    request["dir"] = "in";
    request["cmd"] = "chat_open";
    ASSERT_TRUE(WaitForEvent(request, since));
    EXPECT_TRUE(WaitFor([&] { return chat->GetOpenerState(c.nid) == c.state; }));
    EXPECT_TRUE(WaitFor([&] { return chat->GetStatus(c.nid) == c.status; }));
  }
  EXPECT_TRUE(LogCapture::Get().Contains("", "Chat sends 'chat_open"));
}

// A node table that knows no node; the ask for the record of `held` waits,
// once armed, until released (at most 30 s).
class HeldNodes : public SessionParts::IdleNodesManager {
 public:
  explicit HeldNodes(std::string held) : held_(std::move(held)) {}
  bool GetNodeInfo(const std::string& node_id, Json::Value& record) override {
    if (node_id == held_ && armed.exchange(false)) {
      entered.Post();
      released.TimedWait(30000);
    }
    return IdleNodesManager::GetNodeInfo(node_id, record);
  }

  std::atomic<bool> armed = false;
  Core::Semaphore entered;
  Core::Semaphore released;

 private:
  const std::string held_;
};

// A chat channel that breaks on its own reports on its receive loop, here
// asking the node table for its peer's record; the session's stop gives up
// waiting for it, and the owner lets go of the session. The report keeps
// the session until it is done, and the session goes then.
TEST_F(SessionAccountServerTest, AChatReportPastTheStopKeepsTheSessionUntilDone) {
  constexpr char kPeer[] = "987654";
  auto nodes = std::make_shared<HeldNodes>(kPeer);
  parts_.nodes_manager = [nodes] { return nodes; };
  auto chat = ChatManagerImpl::Create(std::make_shared<velmora::test::ManualClock>(), chat::History::kDefaultLimit,
                                      std::chrono::milliseconds(300));
  parts_.chat_manager = [chat] { return chat; };
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor([this] { return session_->ChatIsOnline(); }));
  SSL::Initialize();
  auto pair = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
  ASSERT_TRUE(pair.server && pair.client);
  ASSERT_TRUE(chat->Channel_HasEstablished(kPeer, pair.server));
  nodes->armed = true;
  pair.client->Terminate();
  ASSERT_TRUE(nodes->entered.TimedWait(30000));
  LogCapture::Get().Clear();
  session_->Terminate();
  EXPECT_TRUE(LogCapture::Get().Contains("Terminate", "still under way"));
  const std::weak_ptr<SessionImpl> session_held = std::exchange(session_, nullptr);
  EXPECT_FALSE(session_held.expired()) << "the report under way holds it";
  nodes->released.Post();
  EXPECT_TRUE(WaitFor([&session_held] { return session_held.expired(); }));
  pair.server->Terminate();
}

}  // namespace
}  // namespace tarvo::SessionTesting
