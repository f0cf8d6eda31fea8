#include <gtest/gtest.h>

#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "testing/ManualClock.h"
#include "tests/session/SessionAccountServerFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

constexpr char kPeer[] = "999";

// The connection commands and automatic reconnection of a session signed in
// to the account server of our own, which sends the commands the test
// scripts through its scenario interface. Long delays wait on a clock the
// test moves.
class SessionConnectionCommandsTest : public SessionAccountServerTest {
 protected:
  void SetUp() override {
    SessionAccountServerTest::SetUp();
    clock_ = std::make_shared<velmora::test::ManualClock>();
    parts_.reconnect_clock = clock_;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SignedIn());
    // The login's own account record starts automatic reconnection just
    // after the sign-in is shown.
    ASSERT_TRUE(WaitFor([] { return LogCapture::Get().Contains("", "Defered WorkLoop launched."); }, 10000));
  }

  // A frame the node sent from `since` on that holds `match`; null when none
  // came in time.
  Json::Value FrameFromNode(Json::Value match, uint64_t since) {
    match["type"] = "frame";
    match["dir"] = "in";
    match["nid"] = node_id_;
    Json::Value event;
    return (*server_)->Wait(match, 30000, since, &event) ? event["frame"] : Json::Value();
  }
  // The server sends `command` ("NODE" standing for the node's id) under a
  // tag of its own; the node's answer.
  Json::Value Answer(std::string command) {
    for (size_t at = command.find("NODE"); at != std::string::npos; at = command.find("NODE")) {
      command.replace(at, 4, node_id_);
    }
    Json::Value packet = FromText(command);
    packet["tag"] = "t-" + std::to_string(++tags_);
    const uint64_t since = (*server_)->EventCursor();
    EXPECT_EQ((*server_)->Send(node_id_, packet), 1);
    Json::Value match;
    match["tag"] = packet["tag"];
    match["cmd"] = packet["cmd"];
    return FrameFromNode(match, since);
  }
  // A request "connect_remote_dev" of `device_id` from `since` on.
  bool ReconnectRequested(const std::string& device_id, uint64_t since) {
    Json::Value match;
    match["cmd"] = "connect_remote_dev";
    match["devid"] = device_id;
    return !FrameFromNode(match, since).isNull();
  }
  void StorePending(const std::string& device_id) {
    user_->AddPendingConnection(Json::Value(), device_id, kPeer, "zlib", "", false);
    user_->Save();
  }
  bool HasPending(const std::string& device_id) {
    Json::Value record;
    return user_->GetPendingConnection(device_id, kPeer, record);
  }
  bool PendingDelaysBecome(const std::vector<uint64_t>& delays) {
    return WaitFor([this, &delays] { return clock_->PendingDelays() == delays; }, 10000);
  }

  std::shared_ptr<velmora::test::ManualClock> clock_;
  int tags_ = 0;
};

TEST_F(SessionConnectionCommandsTest, RefusalsAndTheStopOfAnUnknownConnection) {
  struct Case {
    const char* command;
    const char* err;
  } cases[] = {
      // A relayed connection without the relay's endpoints has nothing to
      // connect to.
      {R"({"cmd": "conn_tcp", "cid": "101", "devid": "USB/a", "nid_server": "999", "nid_client": "NODE",
           "redid": "1", "phase": "101:relay"})",
       "tcp_error"},
      {R"({"cmd": "chan_accept", "chid": "102", "peer_nid": "NODE", "phase": "102:tcp"})", "bad_node"},
      // No local UDP address is known for a first stage.
      {R"({"cmd": "conn_udp", "cid": "103", "devid": "USB/a", "nid_server": "999", "nid_client": "NODE",
           "phase": "103:udp"})",
       "error"},
      {R"({"cmd": "conn_stop", "cid": "104", "phase": "104:tcp", "reason": "peer_closed"})", "OK"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.command);
    const Json::Value answer = Answer(test.command);
    EXPECT_EQ(answer["err"], test.err);
  }
  Json::Value match;
  match["cmd"] = "conn_info";
  match["cid"] = "104";
  Json::Value report = FrameFromNode(match, 0);
  report.removeMember("tag");
  EXPECT_EQ(report,
            FromText(R"({"cmd": "conn_info", "cid": "104", "st": "aborted", "phase": "104:tcp", "reason": "peer_closed"})"));
}

TEST_F(SessionConnectionCommandsTest, LaunchResultsAnswerTheStartCommand) {
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->parameters["201"] = FromText(R"({"devid": "USB/remote", "nid_server": "999", "nid_client": ")" +
                                               node_id_ + R"(", "phase": "201:tcp"})");
  }
  const struct {
    int result;
    const char* err;
  } cases[] = {{0, "OK"},         {2, "no_driver"}, {16, "device_busy"},       {19, "no_device_id"},
               {105, "canceled"}, {-16, "remote_device_busy"}, {3, "error"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.result);
    const std::string tag = "launch-" + std::to_string(test.result);
    const size_t calls = connections_->Calls().size();
    const uint64_t since = (*server_)->EventCursor();
    Json::Value command = FromText(R"({"cmd": "conn_add_remote", "cid": "201", "phase": "201:tcp"})");
    command["tag"] = tag;
    ASSERT_EQ((*server_)->Send(node_id_, command), 1);
    ASSERT_TRUE(WaitFor([this, calls] { return connections_->Calls().size() > calls; }, 10000));
    connections_->ReportLaunched("201", test.result);
    Json::Value match;
    match["tag"] = tag;
    const Json::Value answer = FrameFromNode(match, since);
    EXPECT_EQ(answer, FromText(R"({"cmd": "conn_add_remote", "tag": ")" + tag + R"(", "err": ")" + test.err +
                               R"(", "cid": "201"})"));
  }
}

TEST_F(SessionConnectionCommandsTest, ReconnectionRetriesGiveUpAndDeferral) {
  (*server_)->AddRule(FromText(R"({"cmd": "connect_remote_dev", "devid": "USB/busy"})"),
                      FromText(R"({"reply": {"err": "device_busy"}})"));
  (*server_)->AddRule(FromText(R"({"cmd": "connect_remote_dev"})"), FromText(R"({"reply": {"err": "offline"}})"));

  // Retried after 10, 20, 30 and 40 s; the fifth failure removes the record.
  StorePending("USB/a");
  uint64_t since = (*server_)->EventCursor();
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/a", kPeer));
  ASSERT_TRUE(ReconnectRequested("USB/a", since));
  for (uint64_t failure = 1; failure <= 4; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_TRUE(PendingDelaysBecome({failure * 10000}));
    since = (*server_)->EventCursor();
    clock_->AdvanceAndPost(failure * 10000);
    ASSERT_TRUE(ReconnectRequested("USB/a", since));
  }
  EXPECT_TRUE(WaitFor([this] { return !HasPending("USB/a"); }, 10000));
  EXPECT_TRUE(clock_->PendingDelays().empty());

  // "device_busy" removes it at the first failure.
  StorePending("USB/busy");
  since = (*server_)->EventCursor();
  ASSERT_TRUE(session_->Reconnection().DoAutoReconnect("USB/busy", kPeer));
  ASSERT_TRUE(ReconnectRequested("USB/busy", since));
  EXPECT_TRUE(WaitFor([this] { return !HasPending("USB/busy"); }, 10000));
  EXPECT_TRUE(clock_->PendingDelays().empty());

  // A deferred device is attempted a minute later.
  StorePending("USB/b");
  ASSERT_TRUE(session_->Reconnection().DeferAutoReconnect("USB/b", kPeer));
  ASSERT_TRUE(PendingDelaysBecome({60000}));
  since = (*server_)->EventCursor();
  clock_->AdvanceAndPost(60000);
  EXPECT_TRUE(ReconnectRequested("USB/b", since));
}

}  // namespace
}  // namespace tarvo::SessionTesting
