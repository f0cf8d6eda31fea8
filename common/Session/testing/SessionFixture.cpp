/*
 * Runs a session on real threads against recording parts and, in SessionTest, a scripted account
 * server. SetUp prepares the parts and starts the main loop, the test calls Start, and then SignIn
 * or one of the shorter steps it is built from plays the server. Logout reasons travel from the
 * session's callback to the test through a locked queue and a semaphore. Teardown ends the session
 * first, then the main loop, then the server.
 */
#include "common/Session/testing/SessionFixture.h"

#include <gtest/gtest.h>

#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Session/testing/SignedInSession.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::SessionTesting {

Json::Value FromText(const std::string& text) {
  Json::Value value;
  // An EXPECT, since a fatal assertion cannot be used in a function that returns a value; the
  // caller goes on with whatever was parsed.
  EXPECT_TRUE(JSON::Parse(text, value)) << text;
  return value;
}

void SessionHarness::SetUp() {
  UserSettingsTest::SetUp();
  velmora::test::LogCapture::Get().Clear();
  user_ = Get(kEmail);
  user_->SetEmail(kEmail);

  control_ = std::make_shared<RecordingControl>();
  connections_ = std::make_shared<FakeDeviceConnections>();
  // Each call hands out the same object the test inspects through control_, and likewise for
  // connections_; the connector is made anew on each call.
  parts_.control = [control = control_] { return control; };
  parts_.device_connections = [connections = connections_] { return connections; };
  parts_.device_connector = [] { return std::make_shared<FakeDeviceConnector>(kListenPort); };
  parts_.require_software_upgrade = [this] { ++upgrades_; };
  parts_.timings.reconnect_delay_ms = 200;
  parts_.timings.renewal_delay_ms = 50;

  // The loop needs a thread of its own because the test's thread blocks in calls such as
  // NextLogout.
  main_loop_ = std::thread([] { Core::WorkLoop::RunMain(); });
}

void SessionHarness::TearDown() {
  // A test that never called Start has no session to end.
  if (session_) {
    session_->Terminate();
    session_.reset();
  }
  // Makes RunMain return; the join below would otherwise not finish.
  Core::WorkLoop::QuitMain(0);
  main_loop_.join();
  UserSettingsTest::TearDown();
}

void SessionTest::SetUp() {
  SessionHarness::SetUp();
  // A fatal failure here leaves only SetUp; GoogleTest still calls TearDown, which joins the main
  // loop thread already started.
  ASSERT_TRUE(authority_.ok());
  SSL::TrustSettings trust = SSL::DefaultTrustSettings();
  const std::string root = authority_.RootPem();
  // Captures a copy of the PEM text, so the callback does not depend on the fixture's lifetime.
  trust.root_certificate = [root] { return root; };
  SSL::SetTrustSettings(trust);
  master_ = std::make_unique<MasterPeer>(authority_);
  ASSERT_TRUE(master_->ok());
  // The raw pointer stays valid for the session, as TearDown resets master_ only after the harness
  // has terminated the session.
  MasterPeer* master = master_.get();
  parts_.master_endpoints = [master] { return master->Endpoints(); };
  user_->SetIdent(IssueIdentity(17));
  ASSERT_TRUE(user_->Save());
}

void SessionTest::TearDown() {
  SessionHarness::TearDown();
  master_.reset();
}

std::string SessionTest::IssueIdentity(long serial) { return NodeIdentity(authority_, serial); }

std::shared_ptr<SessionImpl> SessionHarness::Start() {
  auto session = Session::Create(
      user_,
      [this](std::shared_ptr<Settings::User> user, const std::string& reason) {
        // What the daemon does with a logout.
        user->SetLogoutReason(reason);
        user->SetIdent("");
        user->Save();
        std::lock_guard<std::mutex> hold(logout_lock_);
        logouts_.push_back(reason);
        // Posted once per reason and after it is queued, so a NextLogout that gets past the
        // semaphore finds an entry.
        logged_out_.Post();
      },
      parts_);
  session_ = std::dynamic_pointer_cast<SessionImpl>(session);
  return session_;
}

std::shared_ptr<MasterPeer::Link> SessionTest::AcceptWithHello(const Json::Value& hello) {
  std::shared_ptr<MasterPeer::Link> link = master_->Accept();
  if (!link) return link;
  // "cmd" and "tag" are set after the copy and so replace members of those names in `hello`.
  Json::Value packet = hello;
  packet["cmd"] = "hello";
  packet["tag"] = "as-0";
  link->Send(packet);
  return link;
}

std::shared_ptr<MasterPeer::Link> SessionTest::AcceptUntilLogin(Json::Value& login) {
  Json::Value hello;
  hello["proto"] = 4;
  std::shared_ptr<MasterPeer::Link> link = AcceptWithHello(hello);
  // When no request comes in time `login` becomes null, while the link is still returned.
  if (link) login = link->NextRequest();
  return link;
}

std::shared_ptr<MasterPeer::Link> SessionTest::SignIn(const std::string& node_id, const Json::Value& extra) {
  Json::Value login;
  std::shared_ptr<MasterPeer::Link> link = AcceptUntilLogin(login);
  if (!link) return link;
  Json::Value answer = extra;
  answer["nid"] = node_id;
  answer["server"] = "test-as";
  // The answer carries the login's own tag, which ties it to that request.
  link->connection->Respond("login", login["tag"].asString(), "OK", answer);
  // Waits until the session itself reports the login, so the test does not race its handling of
  // the answer. On a timeout the last reference to the link goes, which closes the connection.
  if (!WaitFor([this] { return session_->Requests().ControlWantsServerLoginStatus(); })) return {};
  return link;
}

std::string SessionHarness::NextLogout(uint64_t wait_ms) {
  if (!logged_out_.TimedWait(wait_ms)) return "<none>";
  std::lock_guard<std::mutex> hold(logout_lock_);
  std::string reason = logouts_.front();
  logouts_.pop_front();
  return reason;
}

bool SessionHarness::WaitFor(const std::function<bool()>& condition, uint64_t wait_ms) {
  return velmora::test::WaitUntil(condition, std::chrono::milliseconds(wait_ms));
}

Json::Value SessionHarness::LastStatus() {
  const std::vector<Json::Value> records = control_->StatusRecords();
  return records.empty() ? Json::Value() : records.back();
}

Json::Value SessionHarness::CurrentStatus() {
  Json::Value status;
  // Asks the session directly, so it works without any notification having been sent, but only
  // after Start.
  session_->Requests().ControlWantsServiceStatus(status);
  return status;
}

}  // namespace tarvo::SessionTesting
