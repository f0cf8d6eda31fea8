#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "common/Core/Config/Config.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TricklingPeer.h"
#include "testing/LogCapture.h"
#include "common/Session/MasterEndpoint.h"
#include "common/Session/testing/SessionFixture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

TEST_F(SessionTest, SignsInOnTheSecondEndpointWhenTheFirstIsClosed) {
  master_->ClosePort(0);
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn("17");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->listener, 1u);
  EXPECT_EQ(session_->GetNodeId(), "17");
  EXPECT_EQ(session_->GetSessionSnapshot().server, "test-as");
  const Json::Value status = LastStatus();
  EXPECT_TRUE(status["server"]["connected"].asBool());
  EXPECT_TRUE(status["server"]["logged"].asBool());
  EXPECT_TRUE(status["ssl"]["crt_valid"].asBool());
  EXPECT_TRUE(status["usb"]["listen_port"].asBool());
  EXPECT_EQ(user_->GetNodeId(), "17");
}

// Ids travel as text, but a number is read as its decimal text rather than
// lost.
// A connection attempt may complete after the termination and post its
// next step, holding the session, to the session loop. That post must find
// the loop stopped: run, it could hold the last reference, and the session
// would end on its own worker, which nobody then joins (the worker outlived
// the test, and its TLS state the TLS library's cleanup at exit).
TEST_F(SessionTest, TerminationStopsTheLoopSoALatePostCannotHoldTheSession) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SignIn("17"));
  const std::shared_ptr<Core::WorkLoop> loop = session_->GetWorkLoop();
  session_->Terminate();
  EXPECT_FALSE(loop->IsActive());
  auto finish = std::make_shared<Core::Semaphore>();
  const std::weak_ptr<SessionImpl> weak = session_;
  EXPECT_FALSE(loop->Post([self = session_, finish] { finish->Wait(); }));
  session_.reset();
  EXPECT_TRUE(weak.expired());
  finish->Post();
}

TEST_F(SessionTest, NumericNodeIdAndServerOfTheLoginAnswerAreKeptAsText) {
  ASSERT_TRUE(Start());
  Json::Value login;
  std::shared_ptr<MasterPeer::Link> link = AcceptUntilLogin(login);
  ASSERT_TRUE(link);
  Json::Value answer(Json::objectValue);
  answer["nid"] = 17;
  answer["server"] = 5;
  link->connection->Respond("login", login["tag"].asString(), "OK", answer);
  ASSERT_TRUE(WaitFor([this] { return session_->Requests().ControlWantsServerLoginStatus(); }));
  EXPECT_EQ(session_->GetNodeId(), "17");
  EXPECT_EQ(session_->GetSessionSnapshot().server, "5");
  EXPECT_EQ(user_->GetNodeId(), "17");
}

TEST_F(SessionTest, BothEndpointsClosedLogsTheRetryLineAsItIs) {
  master_->ClosePort(0);
  master_->ClosePort(1);
  ASSERT_TRUE(Start());
  const std::string retry = "We'll retry connecting Session to Master Server in couple seconds.";
  ASSERT_TRUE(LogCapture::Get().WaitForLine("", retry, std::chrono::seconds(10)));
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
    if (line.text.find("We'll retry") != std::string::npos) {
      EXPECT_EQ(line.text, retry);
    }
  }
}

TEST_F(SessionTest, LoginCarriesTheNodeAndItsCapabilities) {
  user_->SetHid("saved-hid");
  ASSERT_TRUE(Start());
  Json::Value hello;
  hello["proto"] = Json::Value(Json::arrayValue);
  hello["proto"].append(4);
  hello["proto"].append(3);
  std::shared_ptr<MasterPeer::Link> link = AcceptWithHello(hello);
  ASSERT_TRUE(link);
  const Json::Value login = link->NextRequest();
  EXPECT_EQ(login["cmd"], "login");
  EXPECT_EQ(login["email"], kEmail);
  EXPECT_EQ(login["hid"], "saved-hid");
  EXPECT_EQ(login["proto"].asInt(), 4);
  EXPECT_EQ(login["os"]["name"], "Windows");
  EXPECT_EQ(login["os"]["bits"].asInt(), 64);
  ASSERT_EQ(login["supported"].size(), 4u);
  EXPECT_EQ(login["supported"][0], "chat2");
  EXPECT_EQ(login["supported"][3], "multiconn");
  EXPECT_TRUE(login["x_node"]["node"]["devs"].isObject());
}

// What the server's protocol offer leads to: the version of the login and
// whether the node signs out for an unsupported protocol.
TEST_F(SessionTest, ProtocolOffers) {
  struct Case {
    const char* offer;  // JSON text; empty for no "proto"
    int login_proto;
    bool logout;
  } cases[] = {
      {"4", 4, false},
      {"3", 3, true},
      {"[4, 3]", 4, false},
      {"[3, \"4\"]", 3, true},  // a text element ends the walk and refuses
      {"[3]", 3, true},         // no 4 offered
      {"\"4\"", 3, true},
      {"", 3, false},  // a new session keeps 3 and stays
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.offer);
    ASSERT_TRUE(Start());
    Json::Value hello(Json::objectValue);
    if (*test.offer) {
      Json::Value offer;
      ASSERT_TRUE(JSON::Parse(test.offer, offer));
      hello["proto"] = offer;
    }
    const int upgrades_before = upgrades_;
    std::shared_ptr<MasterPeer::Link> link = AcceptWithHello(hello);
    ASSERT_TRUE(link);
    const Json::Value login = link->NextRequest();
    EXPECT_EQ(login["proto"].asInt(), test.login_proto);
    if (test.logout) {
      EXPECT_EQ(NextLogout(), "unsupported_protocol");
      EXPECT_EQ(upgrades_, upgrades_before + 1);
      const std::vector<std::string> notes = control_->Notifications();
      EXPECT_NE(std::find(notes.begin(), notes.end(), "required_software_upgrade"), notes.end());
    } else {
      EXPECT_EQ(NextLogout(300), "<none>");
      EXPECT_EQ(upgrades_, upgrades_before);
    }
    session_->Terminate();
    session_.reset();
    user_->SetIdent(IssueIdentity(17));
  }
}

// A refused login signs the node out with the server's error; the upgrade
// notice comes first only for an unsupported protocol.
TEST_F(SessionTest, RefusedLogins) {
  struct Case {
    const char* error;
    int upgrades;
  } cases[] = {{"bad_account", 0}, {"unsupported_protocol", 1}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.error);
    upgrades_ = 0;
    ASSERT_TRUE(Start());
    Json::Value login;
    std::shared_ptr<MasterPeer::Link> link = AcceptUntilLogin(login);
    ASSERT_TRUE(link);
    link->connection->Respond("login", login["tag"].asString(), test.error, Json::Value(Json::objectValue));
    EXPECT_EQ(NextLogout(), test.error);
    EXPECT_EQ(upgrades_, test.upgrades);
    EXPECT_EQ(Settings::User::TakeLogoutReason(user_name_), test.error);
    session_->Terminate();
    session_.reset();
    user_->SetIdent(IssueIdentity(17));
  }
}

TEST_F(SessionTest, GoodbyeStoresTheReasonAndEmptiesTheIdentity) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn();
  ASSERT_TRUE(link);
  Json::Value goodbye;
  goodbye["cmd"] = "goodbye";
  goodbye["tag"] = "as-9";
  goodbye["reason"] = "node_deleted";
  link->Send(goodbye);
  EXPECT_EQ(NextLogout(), "node_deleted");
  EXPECT_EQ(Settings::User::TakeLogoutReason(user_name_), "node_deleted");
  EXPECT_EQ(Reload(kEmail)->GetIdent(), "");
  const Json::Value status = LastStatus();
  EXPECT_FALSE(status["ssl"]["crt_valid"].asBool());
  // A second notice does not reach the daemon again.
  session_->NotifyLogout("again");
  EXPECT_EQ(NextLogout(300), "<none>");
}

// The product's delays; the tests shorten them, so only this table pins them.
TEST(SessionTimingsTest, DefaultsAreTheProducts) {
  const Session::Timings defaults;
  struct Case {
    const char* name;
    uint64_t value;
    uint64_t expected;
  } cases[] = {
      {"reconnect_delay_ms", defaults.reconnect_delay_ms, 3000},
      {"signin_watchdog_ms", defaults.signin_watchdog_ms, 30000},
      {"keep_device_retry_ms", defaults.keep_device_retry_ms, 5000},
      {"renewal_delay_ms", defaults.renewal_delay_ms, 1000},
      {"idle_renewal_check_ms", defaults.idle_renewal_check_ms, 30 * 60 * 1000},
      {"connection_stats_ms", defaults.connection_stats_ms, 3000},
      {"reconnect_dev_retry_ms", defaults.reconnect_dev_retry_ms, 3000},
      // The sharing side closes its device this long after "conn_stop".
      {"shared_device_close_ms", defaults.shared_device_close_ms, 10000},
      {"auto_reconnect_retry_step_ms", defaults.auto_reconnect_retry_step_ms, 10000},
      {"auto_reconnect_deferral_ms", defaults.auto_reconnect_deferral_ms, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
}

TEST_F(SessionTest, WatchdogResetsALinkWithoutSignInAndRetriesLater) {
  parts_.timings.signin_watchdog_ms = 500;
  ASSERT_TRUE(Start());
  Json::Value hello;
  hello["proto"] = 4;
  std::shared_ptr<MasterPeer::Link> first = AcceptWithHello(hello);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NextRequest()["cmd"], "login");  // never answered
  ASSERT_TRUE(first->WaitClosed());
  const uint64_t closed = Core::Tools::SteadyClockNow();
  EXPECT_TRUE(LogCapture::Get().Contains("", "still haven't logged in"));
  std::shared_ptr<MasterPeer::Link> second = master_->Accept();
  ASSERT_TRUE(second);
  EXPECT_GE(Core::Tools::SteadyClockNow() - closed + 20, parts_.timings.reconnect_delay_ms);
}

// Whoever answers at the account server's address (or sits on the path to
// it) trickles the TLS handshake a byte at a time, each well within any
// socket time-out: the attempt ends at its bound all the same and the
// session connects again, rather than wait for as long as the far end likes.
TEST_F(SessionTest, ATrickledHandshakeEndsAtItsBoundAndTheSessionConnectsAgain) {
  parts_.timings.handshake_ms = 1000;
  Net::Testing::LoopbackListener far_end;
  const std::string port = std::to_string(far_end.port());
  parts_.master_endpoints = [port] { return Net::TCPConnector::Endpoints{{"127.0.0.1", port}}; };
  ASSERT_TRUE(Start());
  const int first = far_end.AcceptWithin(10000);
  ASSERT_GE(first, 0);
  Net::Testing::TricklingPeer trickling(first);
  const int second = far_end.AcceptWithin(10000);
  EXPECT_GE(second, 0) << "the trickled handshake outlived its bound";
  EXPECT_TRUE(WaitFor([&] { return trickling.ended(); }, 5000)) << "the first link was left open";
  if (second >= 0) ::close(second);
}

TEST_F(SessionTest, LostLinkClearsTheServerStateAndReconnects) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn();
  ASSERT_TRUE(link);
  link->connection->Close();
  // The clients hear of the first change of the pair; the second rides on
  // the next notification.
  EXPECT_TRUE(WaitFor([this] { return !LastStatus()["server"]["logged"].asBool(); }));
  EXPECT_TRUE(WaitFor([this] {
    Json::Value status;
    session_->Requests().ControlWantsServiceStatus(status);
    return !status["server"]["connected"].asBool();
  }));
  std::shared_ptr<MasterPeer::Link> again = SignIn("18");
  ASSERT_TRUE(again);
  EXPECT_EQ(session_->GetNodeId(), "18");
  EXPECT_TRUE(LastStatus()["usb"]["listen_port"].asBool());  // set again at sign-in
}

TEST_F(SessionTest, SessionWithAnInvalidIdentityIsNotCreated) {
  user_->SetIdent("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(Start());
  EXPECT_TRUE(LogCapture::Get().Contains("", "Failed to setup Identity or connect to Master Server."));
  EXPECT_TRUE(LogCapture::Get().Contains("", "is not yet terminated, forcing..."));
  EXPECT_FALSE(master_->Accept(200));
}

// A setting may name the server; its certificate must then carry that name.
TEST_F(SessionTest, ConfiguredServerNameIsChecked) {
  struct Case {
    const char* name;
    bool signs_in;
  } cases[] = {{"master.test", true}, {"other.test", false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Core::Config::SetUtf8(SessionMaster::kCertificateNameSetting, test.name);
    ASSERT_TRUE(Start());
    EXPECT_EQ(static_cast<bool>(master_->Accept()), test.signs_in);
    session_->Terminate();
    session_.reset();
  }
}

TEST(MasterEndpointTest, ServerHostFromTheSettingsOnTwoPortsInOrder) {
  const Net::TCPConnector::Endpoints endpoints = SessionMaster::GetEndpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].second, "12063");
  EXPECT_EQ(endpoints[1].second, "12064");
  EXPECT_EQ(endpoints[0].first, endpoints[1].first);
}

// The server's own commands: answered with their name, tag and "cid" (else
// "chid"), or not answered at all.
TEST_F(SessionTest, CommandAnswers) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn();
  ASSERT_TRUE(link);
  struct Case {
    const char* command;  // JSON text
    const char* answer;   // JSON text of the expected answer
  } cases[] = {
      {R"({"cmd": "ping", "tag": "as-1"})", R"({"cmd": "ping", "tag": "as-1", "err": "OK"})"},
      {R"({"cmd": "Ping", "tag": "as-2"})", R"({"cmd": "Ping", "tag": "as-2", "err": "not_supported"})"},
      {R"({"cmd": "nope", "tag": "as-3", "cid": "5", "chid": "6"})",
       R"({"cmd": "nope", "tag": "as-3", "err": "not_supported", "cid": "5"})"},
      {R"({"cmd": "nope", "tag": "as-4", "chid": "6"})",
       R"({"cmd": "nope", "tag": "as-4", "err": "not_supported", "chid": "6"})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.command);
    Json::Value command;
    Json::Value expected;
    ASSERT_TRUE(JSON::Parse(test.command, command));
    ASSERT_TRUE(JSON::Parse(test.answer, expected));
    // A late answer carrying "err" is dropped before the real command.
    Json::Value stale = command;
    stale["err"] = "OK";
    link->Send(stale);
    link->Send(command);
    const JSON::Testing::Event answer = link->events.Next();
    EXPECT_EQ(answer.packet, expected);
  }
}

}  // namespace
}  // namespace tarvo::SessionTesting
