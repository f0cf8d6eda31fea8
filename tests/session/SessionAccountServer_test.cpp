#include <gtest/gtest.h>

#include "common/Core/Settings/User.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Session/Chat/ChatManagerImpl.h"
#include "common/Session/Chat/testing/ManualClock.h"
#include "testing/LogCapture.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::SessionTesting {
namespace {

using AccountServer::Testing::TestServer;
using velmora::test::LogCapture;

// A node of the fixture's account registered with a server of the test's own
// (certificates valid for a day, so due for renewal at once), its identity in
// the user record and the server's two TLS ports as the session's endpoints.
class SessionAccountServerTest : public SessionHarness {
 protected:
  void SetUp() override {
    SessionHarness::SetUp();
    server_ = std::make_unique<TestServer>([](AccountServer::ServerConfig& config) { config.cert_days = 1; });
    ASSERT_TRUE(server_->ok());
    ports_[0] = (*server_)->TlsPort(0);
    ports_[1] = (*server_)->TlsPort(1);
    ASSERT_TRUE((*server_)->AddAccount(kEmail, "secret", true));
    const AccountServer::Testing::KeyAndRequest key = AccountServer::Testing::MakeKeyAndRequest("node-hid");
    const AccountServer::AccountServer::Registration registration =
        (*server_)->RegisterNode(kEmail, "node-hid", "node", key.request);
    ASSERT_EQ(registration.error, "");
    node_id_ = registration.nid;
    user_->SetIdent(registration.certificate + key.key);
    ASSERT_TRUE(user_->Save());
    parts_.master_endpoints = [this] {
      return Net::TCPConnector::Endpoints{{"127.0.0.1", std::to_string(ports_[0])},
                                          {"127.0.0.1", std::to_string(ports_[1])}};
    };
  }
  void TearDown() override {
    SessionHarness::TearDown();
    server_.reset();
  }

  bool WaitForEvent(const Json::Value& match, uint64_t since, int timeout_ms = 30000) {
    return (*server_)->Wait(match, timeout_ms, since, nullptr);
  }
  bool SignedIn() {
    return WaitFor([this] { return LastStatus()["server"]["logged"].asBool(); });
  }

  std::unique_ptr<TestServer> server_;
  int ports_[2] = {0, 0};
  std::string node_id_;
};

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
  auto clock = std::make_shared<chat::Testing::ManualClock>();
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

}  // namespace
}  // namespace tarvo::SessionTesting
