#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "common/JSON/Helpers.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// A signed-in session (node "17") whose parts report events, and the
// account server that hears about them.
class SessionEventsTest : public SessionTest {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use `link_` without
  // checking it again.
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Start());
    link_ = SignIn("17");
    ASSERT_TRUE(link_);
  }
  // The next request of the node named `cmd`; null when none came.
  Json::Value NextRequestOf(const std::string& cmd) {
    // Requests with another name are taken off the link and dropped, so a test must ask for
    // requests in the order they are sent. After 20 that do not match it gives up and returns
    // null, which keeps a chatty session from holding the test forever.
    for (int skipped = 0; skipped < 20; ++skipped) {
      Json::Value packet = link_->NextRequest();
      if (packet.isNull() || packet["cmd"] == cmd) return packet;
    }
    return Json::Value();
  }
  // Turns each recorded call into "operation id", such as "Close c1", in the order made, so
  // comparing the whole vector also checks the order and that nothing else was called.
  std::vector<std::string> ConnectionCalls() {
    std::vector<std::string> calls;
    for (const Json::Value& call : connections_->Calls()) {
      calls.push_back(call["op"].asString() + " " + call["id"].asString());
    }
    return calls;
  }

  // The account server's end of the link: requests of the session are read from it, and answers go
  // back through its `connection`.
  std::shared_ptr<MasterPeer::Link> link_;
};

// Each row raises one event and gives the complete request expected for it, so an extra member
// fails the test as much as a missing one. The rows share one session, and what they send to the
// clients adds up for the checks after the loop.
TEST_F(SessionEventsTest, EventsOfConnectionsAndChannelsAreReportedToTheAccountServer) {
  const struct {
    const char* name;
    std::function<void(SessionImpl&)> event;
    const char* report;  // the request the server receives, every member
  } cases[] = {
      {"orderly end after 0 s: neither reason nor duration",
       [](SessionImpl& s) { s.ConnectionEvents().DeviceConnectionWasTerminated("c1", "USB/1", "12", "p1", 0, 0); },
       R"({"cmd": "conn_info", "cid": "c1", "st": "disconnected", "phase": "p1"})"},
      {"end with an error after 30 s",
       [](SessionImpl& s) { s.ConnectionEvents().DeviceConnectionWasTerminated("c2", "USB/1", "12", "p1", 104, 30); },
       R"({"cmd": "conn_info", "cid": "c2", "st": "disconnected", "phase": "p1", "reason": "tcp_error",
           "duration": 30})"},
      {"connection not established",
       [](SessionImpl& s) {
         // The error number 110 is not passed on: the server sees only "tcp_error". The channel
         // case that follows uses the same number and expects no reason at all.
         s.ConnectionEvents().DeviceConnectorFailedToEstablishConnection("c3", "USB/1", "p2", 110);
       },
       R"({"cmd": "conn_info", "cid": "c3", "st": "disconnected", "phase": "p2", "reason": "tcp_error"})"},
      {"channel not established",
       [](SessionImpl& s) { s.ConnectionEvents().DeviceConnectorFailedToEstablishChannel("h1", "p3", 110); },
       R"({"cmd": "chan_info", "chid": "h1", "st": "disconnected", "phase": "p3"})"},
      {"established connection that the device connections refuse",
       [](SessionImpl& s) {
         // The phase "p4" is taken from the connection's parameters here, not from an argument.
         // Though the connector reports success, the refusal must reach the server as a
         // disconnection.
         s.ConnectionEvents().DeviceConnectorEstablishedConnection(
             "c4", FromText(R"({"phase": "p4", "devid": "USB/1"})"), nullptr);
       },
       R"({"cmd": "conn_info", "cid": "c4", "st": "disconnected", "phase": "p4", "reason": "tcp_error"})"},
      {"UDP endpoint of a connection",
       [](SessionImpl& s) {
         s.ConnectionEvents().DeviceConnectorBoundUDPEndpoint2("c5", Net::NATT::IPv4::loopback(), 4000, true);
       },
       R"({"cmd": "conn_udp_addr", "cid": "c5", "udp_addr": "127.0.0.1:4000"})"},
      {"UDP endpoint of a channel",
       [](SessionImpl& s) {
         s.ConnectionEvents().DeviceConnectorBoundUDPEndpoint2("h2", Net::NATT::IPv4::loopback(), 4001, false);
       },
       R"({"cmd": "chan_udp_addr", "chid": "h2", "udp_addr": "127.0.0.1:4001"})"},
      {"a node no longer reached directly, in a batch",
       [](SessionImpl& s) {
         // This event is raised on the session loop, and PostAndWait holds the test until it has
         // run; the other rows call from the test's own thread.
         s.GetWorkLoop()->PostAndWait([&s] { s.NodeEvents().NodesManagerUpdatedNodeVisibility("12", false, true); });
       },
       R"({"cmd": "inf_nod", "x_node": {"diff": true, "node": {"direct": {"12": false}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.event(*session_);
    const Json::Value expected = FromText(c.report);
    Json::Value received = NextRequestOf(expected["cmd"].asString());
    // The tag ties a request to its answer and is not part of the expected text, so it is removed
    // before comparing. Member order does not matter, as JsonCpp keeps object members sorted by
    // name.
    received.removeMember("tag");
    EXPECT_EQ(JSON::ToString(received), JSON::ToString(expected));
  }
  // Every end reaches the clients as "deleted".
  const std::vector<Json::Value> statuses = control_->ConnectionStatuses();
  // Two, because only "c1" and "c2" were connections that ended. The attempts "c3" and "c4" failed
  // before they were established and give the clients no status. The check is fatal because the
  // next lines index the vector.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["id_connection"], "c1");
  EXPECT_EQ(statuses[0]["status"], "deleted");
  EXPECT_EQ(statuses[0]["auto_connect"], false);
  // Each end sends the server node's device list again (one sent while the
  // connection was ending still showed it in use): the two ends and the
  // node's changed visibility.
  const std::vector<std::string> lists = control_->DeviceListNodes();
  EXPECT_EQ(std::count(lists.begin(), lists.end(), "12"), 3) << ::testing::PrintToString(lists);
}

// The server's answer decides: the wish to reconnect is first accepted and sent on, and the
// connection is closed only once "connection_not_found" comes back.
TEST_F(SessionEventsTest, AKeptConnectionThatTheServerNoLongerKnowsIsClosed) {
  connections_->parameters["c1"] = FromText(R"({"devid": "USB/1", "nid_server": "12", "nid_client": "17"})");
  EXPECT_TRUE(session_->ConnectionEvents().DeviceConnectionWantsReconnect("c1"));
  const Json::Value request = NextRequestOf("reconnect_dev");
  EXPECT_EQ(request["cid"], "c1");
  // The answer must carry the tag of the request just read, or the session could not match the
  // two.
  link_->connection->Respond("reconnect_dev", request["tag"].asString(), "connection_not_found", Json::Value());
  EXPECT_TRUE(WaitFor([this] { return !ConnectionCalls().empty(); }));
  EXPECT_EQ(ConnectionCalls(), std::vector<std::string>{"Close c1"});
}

// Covers the three effects of one disconnect: the server is told, the local connection is closed,
// and the stored wish to reconnect is removed.
TEST_F(SessionEventsTest, TheUserOfADeviceEndsItsConnectionEverywhere) {
  connections_->parameters["c1"] = FromText(R"({"devid": "USB/1", "nid_server": "12", "nid_client": "17"})");
  // Stored for the same device and server node as the parameters of "c1", since that pair is what
  // the lookup at the end uses.
  user_->AddPendingConnection(Json::Value(), "USB/1", "12", "lz4", "", true);
  session_->ConnectionEvents().DeviceConnectionWantsDisconnect("c1");
  EXPECT_EQ(NextRequestOf("disconnect_remote_dev")["cid"], "c1");
  // Read without waiting, so both calls must have been made by the time the request arrives.
  // Keeping the device is switched off before the close.
  EXPECT_EQ(ConnectionCalls(), (std::vector<std::string>{"DisableKeepdev c1", "Close c1"}));
  Json::Value pending;
  EXPECT_FALSE(user_->GetPendingConnection("USB/1", "12", pending)) << "no automatic reconnection either";
}

// No client takes part: the event alone must lead to the "invite_accept" request. The outcome
// shows only in the log, and each row has its own invitation id so that its line cannot be
// mistaken for the other's.
TEST_F(SessionEventsTest, InvitationsFromOtherAccountsAreAcceptedAtOnce) {
  const struct {
    const char* invite;
    const char* answer;
    const char* log_line;
  } cases[] = {
      {"inv-7", "OK", "Invite 'inv-7' was automatically accepted"},
      {"inv-8", "invite_not_found", "Invite 'inv-8' failed to be accepted: invite_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invite);
    session_->NodeEvents().NodesManagerGotInvite(c.invite);
    const Json::Value request = NextRequestOf("invite_accept");
    EXPECT_EQ(request["invid"], c.invite);
    link_->connection->Respond("invite_accept", request["tag"].asString(), c.answer, Json::Value());
    EXPECT_TRUE(LogCapture::Get().WaitForCount(c.log_line, 1, std::chrono::seconds(10)));
  }
}

// A session whose statistics timer runs every 100 ms; the test fills the
// device connections before it signs in.
class ConnectionStatisticsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Has to be set before Start(), because the session copies the timings when it is constructed.
    parts_.timings.connection_stats_ms = 100;
  }
};

TEST_F(ConnectionStatisticsTest, ConnectionStatisticsReachTheClientsOnTheTimerWhileSignedIn) {
  // Checks the default of a plain Timings object, which the shortened value in this fixture would
  // otherwise hide.
  EXPECT_EQ(Session::Timings().connection_stats_ms, 3000u);
  // "gone" is listed as open but gets no parameters, which makes it the connection whose
  // parameters cannot be read.
  connections_->connections = {"c1", "gone"};
  connections_->parameters["c1"]["nid_server"] = "12";
  connections_->parameters["c1"]["devid"] = "USB/1";
  ASSERT_TRUE(Start());
  const std::shared_ptr<MasterPeer::Link> link = SignIn("17");
  ASSERT_TRUE(link);
  // Without clients the timer sends nothing, and keeps running.
  usleep(400 * 1000);
  // The 400 ms pause spans about four timer periods, so an empty list means that the ticks sent
  // nothing, not that none was due.
  EXPECT_TRUE(control_->ConnectionStatuses().empty());
  control_->has_clients = true;
  // Waiting for three statuses shows that the timer repeats.
  ASSERT_TRUE(WaitFor([this] { return control_->ConnectionStatuses().size() >= 3; }));
  const Json::Value status = control_->ConnectionStatuses().front();
  EXPECT_EQ(status["id_connection"], "c1");
  EXPECT_EQ(status["id_comp"], "12");
  EXPECT_EQ(status["id_device"], "USB/1");
  // A connection that is still open is reported with an empty status, unlike the "deleted" sent
  // when one ends.
  EXPECT_EQ(status["status"], "");
  EXPECT_EQ(status["auto_connect"], false);
  // A connection whose parameters cannot be read is skipped.
  for (const Json::Value& sent : control_->ConnectionStatuses()) EXPECT_EQ(sent["id_connection"], "c1");

  // Signed out, the timer stops. (The server is gone, so the session's
  // attempts to come back fail at once.)
  master_->ClosePort(0);
  // A connection attempt tries two endpoints in turn, so both ports have to be closed before the
  // link is dropped.
  master_->ClosePort(1);
  link->connection->Close();
  ASSERT_TRUE(WaitFor([this] { return !session_->Requests().ControlWantsServerLoginStatus(); }));
  // One and a half timer periods let a tick that was already under way finish before the count is
  // taken. The 400 ms that follow would hold about four more ticks if the timer were still
  // running.
  usleep(150 * 1000);
  const size_t sent = control_->ConnectionStatuses().size();
  usleep(400 * 1000);
  EXPECT_EQ(control_->ConnectionStatuses().size(), sent);
}

}  // namespace
}  // namespace tarvo::SessionTesting
