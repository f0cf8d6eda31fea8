/*
 * Drives the connection and channel commands through a scripted server link and checks what comes
 * back. Each test sends JSON commands to a running session, then compares the answer, the calls
 * recorded by the fake connector and device connections, later reports, and log lines. The fakes
 * go in before the session starts and are shared with it, so tests change their tables under the
 * fakes' locks. Effects that precede the answer are checked at once, while those that follow it
 * are waited for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Core/Settings/User.h"
#include "common/Session/DeviceOwners.h"
#include "common/JSON/Helpers.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// A session signed in as node "17" with a recording connector and nodes
// manager; the scripted server sends the connection and channel commands.
class ConnectionCommandsTest : public SessionTest {
 protected:
  // A command with this id as "nid_server" makes the node the sharing side; as "nid_client" it
  // makes it the using side.
  static constexpr char kNode[] = "17";

  // The fakes and the short delay have to be in parts_ before Start(), which brings the session up
  // with them. A failed assertion here keeps the test body from running.
  void SetUp() override {
    SessionTest::SetUp();
    connector_ = std::make_shared<FakeDeviceConnector>(kListenPort);
    nodes_ = std::make_shared<FakeNodesManager>();
    // The factory captures a copy of the pointer, so the test and the session look at the same
    // object.
    parts_.device_connector = [connector = connector_] { return connector; };
    parts_.nodes_manager = [nodes = nodes_] { return nodes; };
    // Long enough to see that nothing is closed right after the answer, and short against the 5000
    // ms the tests wait at most.
    parts_.timings.shared_device_close_ms = 300;
    ASSERT_TRUE(Start());
    link_ = SignIn(kNode);
    ASSERT_TRUE(link_);
  }

  // Sends the command (JSON text, "tag" added) and returns the node's next
  // packet of the same name: its answer.
  Json::Value Command(const std::string& text) {
    Json::Value command = FromText(text);
    // Each command gets a new tag, starting at "as-1", which StopsOfUnknownAndPendingIds relies
    // on.
    command["tag"] = "as-" + std::to_string(++tags_);
    link_->Send(command);
    // Waits by name, so it suits only commands that are answered without further help from the
    // test; the others are sent through link_ directly.
    return NextNamed(command["cmd"].asString());
  }
  Json::Value NextNamed(const std::string& cmd) { return link_->NextNamed(cmd); }
  std::string Err(const std::string& text) { return JSON::MemberText(Command(text), "err"); }
  Json::Value LastConnectorCall() {
    const std::vector<Json::Value> calls = connector_->Calls();
    // back() on an empty vector is undefined, so no calls gives a null value, which differs from
    // any expected object.
    return calls.empty() ? Json::Value() : calls.back();
  }
  // The operations of the device connections on `id`, in order.
  std::vector<std::string> ConnectionOps(const std::string& id) {
    std::vector<std::string> ops;
    for (const Json::Value& call : connections_->Calls()) {
      if (call["id"] == id) ops.push_back(call["op"].asString());
    }
    return ops;
  }
  // Lists `id` as an established connection, as OnMaster_conn_stop, OnMaster_conn_share and
  // OnMaster_conn_add_remote look it up. The phase is built from the id: "2" gets "2:tcp", so a
  // stop that names "2:udp" does not match.
  void AddConnection(const std::string& id, const std::string& device, const std::string& server,
                     const std::string& client) {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->parameters[id] = FromText(R"({"devid": ")" + device + R"(", "nid_server": ")" + server +
                                            R"(", "nid_client": ")" + client + R"(", "phase": ")" + id + ":tcp\"}");
  }

  std::shared_ptr<FakeDeviceConnector> connector_;
  std::shared_ptr<FakeNodesManager> nodes_;
  std::shared_ptr<MasterPeer::Link> link_;
  int tags_ = 0;
};

// The rows run in order on one session, so the tickets of earlier rows count: the second row
// repeats connection "1" and is refused because the first one registered it. The same holds for
// channel "9". Connection "2" names neither end as node "17".
TEST_F(ConnectionCommandsTest, RegisteringCommands) {
  user_->SetDeviceLocked("USB/locked", true, false);
  {
    std::lock_guard<std::mutex> hold(nodes_->lock);
    nodes_->addresses["20"] = FromText(R"(["10.0.0.1:5000", "10.0.0.2:5000"])");
  }
  struct Case {
    const char* command;
    const char* err;
    const char* call;  // the connector's last operation, or "" when it is not asked
  } cases[] = {
      {R"({"cmd": "conn_accept", "cid": "1", "devid": "USB/a", "nid_server": "17", "nid_client": "20"})", "OK",
       R"({"op": "RegisterConnection", "id": "1"})"},
      {R"({"cmd": "conn_accept", "cid": "1", "devid": "USB/a", "nid_server": "17", "nid_client": "20"})", "error",
       R"({"op": "RegisterConnection", "id": "1"})"},
      {R"({"cmd": "conn_accept", "cid": "2", "devid": "USB/a", "nid_server": "21", "nid_client": "20"})", "error",
       R"({"op": "RegisterConnection", "id": "2"})"},
      // A device this node shares and the user locked; the lock means
      // nothing on the node that uses a device of that id.
      {R"({"cmd": "conn_accept", "cid": "3", "devid": "USB/locked", "nid_server": "17", "nid_client": "20"})",
       "access_denied", ""},
      {R"({"cmd": "conn_accept", "cid": "4", "devid": "USB/locked", "nid_server": "20", "nid_client": "17"})", "OK",
       R"({"op": "RegisterConnection", "id": "4"})"},
      // Direct: the other node's known endpoints first, duplicates kept.
      {R"({"cmd": "conn_tcp", "cid": "5", "devid": "USB/a", "nid_server": "17", "nid_client": "20", "redid": "",
           "tcp_addr": ["10.0.0.2:5000", "10.0.0.3:5000"]})",
       "OK",
       R"({"op": "ConnectWithTCP", "id": "5", "relay": "",
           "addresses": ["10.0.0.1:5000", "10.0.0.2:5000", "10.0.0.2:5000", "10.0.0.3:5000"]})"},
      {R"({"cmd": "conn_tcp", "cid": "6", "devid": "USB/a", "nid_server": "20", "nid_client": "17", "redid": "1",
           "tcp_addr": ["relay.test:12065"]})",
       "OK", R"({"op": "ConnectWithTCP", "id": "6", "relay": "1", "addresses": ["relay.test:12065"]})"},
      {R"({"cmd": "conn_tcp", "cid": "7", "devid": "USB/a", "nid_server": "20", "nid_client": "17", "redid": "1"})",
       "tcp_error", R"({"op": "ConnectWithTCP", "id": "7", "relay": "1", "addresses": []})"},
      // Channels: known endpoints of the peer first, each endpoint once.
      {R"({"cmd": "chan_tcp", "chid": "8", "peer_nid": "20", "tcp_addr": ["10.0.0.1:5000", "10.0.0.4:5000"]})", "OK",
       R"({"op": "ConnectWithTCP", "id": "8", "relay": "", "addresses": ["10.0.0.1:5000", "10.0.0.2:5000",
           "10.0.0.4:5000"]})"},
      {R"({"cmd": "chan_accept", "chid": "9", "peer_nid": "20"})", "OK", R"({"op": "RegisterChannel", "id": "9"})"},
      {R"({"cmd": "chan_accept", "chid": "9", "peer_nid": "20"})", "error", R"({"op": "RegisterChannel", "id": "9"})"},
      {R"({"cmd": "chan_accept", "chid": "10", "peer_nid": "17"})", "bad_node", ""},
      {R"({"cmd": "chan_udp_start", "chid": "11", "peer_nid": "17"})", "bad_node", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.command);
    // Rows with an empty `call` must leave this count as it is; looking at the last call would
    // only find the one of an earlier row.
    const size_t calls_before = connector_->Calls().size();
    // Cleared for each row, so the flag found afterwards was set by this command.
    user_->SetActivity(false);
    const Json::Value answer = Command(test.command);
    EXPECT_EQ(answer["err"], test.err);
    const Json::Value command = FromText(test.command);
    // The answer has to return the id under the name it came with, "cid" or "chid".
    EXPECT_EQ(answer[command.isMember("cid") ? "cid" : "chid"], command[command.isMember("cid") ? "cid" : "chid"]);
    if (*test.call) {
      EXPECT_EQ(LastConnectorCall(), FromText(test.call));
    } else {
      EXPECT_EQ(connector_->Calls().size(), calls_before);
    }
    // Every registering command is activity of the user, refused or not.
    EXPECT_TRUE(user_->GetActivity());
  }
  // The activity must also be there in settings loaded anew, not only in the object the session
  // holds.
  EXPECT_TRUE(Reload(kEmail)->GetActivity());
  EXPECT_TRUE(LogCapture::Get().Contains("", "Unable to register connection '1'"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Unable to register channel '9'"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Device is locked 'USB/locked'"));
}

// No local UDP address is known yet, so nothing UDP starts; a bad or
// unprepared peer endpoint is refused before the connector punches.
TEST_F(ConnectionCommandsTest, UdpCommandsWithoutALocalAddressOrAGoodEndpoint) {
  // Two rows lack a local address, five have an endpoint that cannot be parsed, and connection "4"
  // and channel "9" have a good endpoint but an id that was never registered.
  struct Case {
    const char* command;
    const char* log;
  } cases[] = {
      {R"({"cmd": "conn_udp", "cid": "1", "devid": "USB/a", "nid_server": "20", "nid_client": "17"})",
       "Won't perform any UDP connections until local UDP address will be defined by Net::Info."},
      {R"({"cmd": "chan_udp_start", "chid": "2", "peer_nid": "20"})",
       "Unable to start UDP connections: no local UDP address is known yet."},
      {R"({"cmd": "conn_udp", "cid": "3", "udp_addr": "[::1]:5000", "symmetric_key": "c2VjcmV0LWtleQ=="})",
       "Bad addresses in packet"},
      {R"({"cmd": "conn_udp", "cid": "4", "udp_addr": "192.0.2.1:5000"})", "Connector's ConnectWithUDP failed"},
      {R"({"cmd": "chan_udp", "chid": "5", "udp_addr": "192.0.2.1:"})", "Bad UDP address in cmd"},
      {R"({"cmd": "chan_udp", "chid": "6", "udp_addr": "[::1]:5000"})", "Bad UDP address in cmd"},
      {R"({"cmd": "chan_udp", "chid": "7", "udp_addr": "192.0.2.1:50x"})", "Bad UDP address in cmd"},
      {R"({"cmd": "chan_udp", "chid": "8"})", "Bad UDP address in cmd"},
      {R"({"cmd": "chan_udp", "chid": "9", "udp_addr": "192.0.2.1:5000"})", "Connect via UPD cannot be started"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.command);
    EXPECT_EQ(Err(test.command), "error");
    EXPECT_TRUE(LogCapture::Get().Contains("", test.log));
  }
  // The command goes to the log without its connection key.
  EXPECT_FALSE(LogCapture::Get().Contains("", "c2VjcmV0LWtleQ=="));
  // The connector may have been asked for ConnectWithUDP, since the two good endpoints reach it,
  // but nothing may have been registered or prepared.
  for (const Json::Value& call : connector_->Calls()) {
    EXPECT_NE(call["op"], "RegisterConnection");
    EXPECT_NE(call["op"], "RegisterChannel");
    EXPECT_NE(call["op"], "PrepareUDP2");
  }
}

// With a local UDP address the first stages register, answer "OK" at once
// and prepare the puncher; a preparation that fails is reported after the
// answer. The second stages punch towards the peer's endpoint.
TEST_F(ConnectionCommandsTest, UdpStagesWithALocalAddress) {
  // Refused while no address is known, the same id succeeds later.
  EXPECT_EQ(Err(R"({"cmd": "conn_udp", "cid": "1", "devid": "USB/a", "nid_server": "20", "nid_client": "17",
                    "phase": "1:udp"})"),
            "error");
  const Net::NATT::IPv4 local = boost::asio::ip::make_address_v4("192.168.7.2");
  // The address belongs to the session loop, so it is set there; waiting for the task makes sure
  // that the next command finds it.
  session_->GetWorkLoop()->PostAndWait([this, local] { session_->Addresses().UpdateLocalUDPAddress(local); });

  EXPECT_EQ(Err(R"({"cmd": "conn_udp", "cid": "1", "devid": "USB/a", "nid_server": "20", "nid_client": "17",
                    "phase": "1:udp"})"),
            "OK");
  // Registration comes before the answer, so the ticket can be checked without waiting.
  EXPECT_TRUE(connector_->HasTicket("1"));
  // The answer goes out before the puncher is prepared.
  EXPECT_TRUE(WaitFor([this] {
    return LastConnectorCall() ==
           FromText(R"({"op": "PrepareUDP2", "id": "1", "udp": "192.168.7.2", "connection": true})");
  }, 5000));
  // The same command name, now with "udp_addr", takes the second step on the ticket registered
  // above.
  EXPECT_EQ(Err(R"({"cmd": "conn_udp", "cid": "1", "udp_addr": "192.0.2.1:5000"})"), "OK");
  // This call is made before its "OK" is sent, so it is already recorded here.
  EXPECT_EQ(LastConnectorCall(), FromText(R"({"op": "ConnectWithUDP", "id": "1", "udp": "192.0.2.1:5000"})"));

  EXPECT_EQ(Err(R"({"cmd": "chan_udp_start", "chid": "2", "peer_nid": "20", "phase": "2:udp"})"), "OK");
  // The answer goes out before the puncher is prepared.
  EXPECT_TRUE(WaitFor([this] {
    return LastConnectorCall() ==
           FromText(R"({"op": "PrepareUDP2", "id": "2", "udp": "192.168.7.2", "connection": false})");
  }, 5000));
  EXPECT_EQ(Err(R"({"cmd": "chan_udp", "chid": "2", "udp_addr": "192.0.2.1:5001"})"), "OK");

  // From here on preparing fails, yet both commands are still answered "OK", and the failure
  // arrives as a separate report.
  connector_->prepare_succeeds = false;
  EXPECT_EQ(Err(R"({"cmd": "conn_udp", "cid": "3", "devid": "USB/a", "nid_server": "20", "nid_client": "17",
                    "phase": "3:udp"})"),
            "OK");
  Json::Value report = NextNamed("conn_info");
  // The report's tag is the node's own and not fixed by the test, so it is left out of the
  // comparison.
  report.removeMember("tag");
  EXPECT_EQ(report,
            FromText(R"({"cmd": "conn_info", "cid": "3", "st": "disconnected", "phase": "3:udp", "reason": "tcp_error"})"));
  EXPECT_EQ(Err(R"({"cmd": "chan_udp_start", "chid": "4", "peer_nid": "20", "phase": "4:udp"})"), "OK");
  report = NextNamed("chan_info");
  report.removeMember("tag");
  // Unlike the connection's report, the channel's carries no "reason".
  EXPECT_EQ(report, FromText(R"({"cmd": "chan_info", "chid": "4", "st": "disconnected", "phase": "4:udp"})"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Failed to prepare UDP for connection '3'"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Failed to prepare UDP for channel '4'"));
}

TEST_F(ConnectionCommandsTest, StopsOfUnknownAndPendingIds) {
  // Unknown ids are answered and reported "aborted", with the reason when
  // there is one.
  Json::Value answer = Command(R"({"cmd": "conn_stop", "cid": "1", "phase": "1:tcp", "reason": "peer_closed"})");
  // This is the first command of the test and each test has a fixture of its own, hence "as-1".
  EXPECT_EQ(answer, FromText(R"({"cmd": "conn_stop", "tag": "as-1", "err": "OK", "cid": "1"})"));
  Json::Value report = NextNamed("conn_info");
  report.removeMember("tag");
  EXPECT_EQ(report,
            FromText(R"({"cmd": "conn_info", "cid": "1", "st": "aborted", "phase": "1:tcp", "reason": "peer_closed"})"));
  EXPECT_EQ(Err(R"({"cmd": "conn_stop", "cid": "2", "phase": "2:tcp"})"), "OK");
  report = NextNamed("conn_info");
  report.removeMember("tag");
  // The command gave no reason, and the report has no such member either.
  EXPECT_EQ(report, FromText(R"({"cmd": "conn_info", "cid": "2", "st": "aborted", "phase": "2:tcp"})"));
  EXPECT_EQ(Err(R"({"cmd": "chan_stop", "chid": "3", "phase": "p"})"), "OK");
  report = NextNamed("chan_info");
  report.removeMember("tag");
  EXPECT_EQ(report, FromText(R"({"cmd": "chan_info", "chid": "3", "st": "aborted", "phase": "p"})"));

  // Pending tickets are cancelled, a phase that differs only warned about.
  ASSERT_EQ(Err(R"({"cmd": "conn_accept", "cid": "4", "devid": "USB/a", "nid_server": "17", "nid_client": "20",
                    "phase": "4:tcp"})"),
            "OK");
  EXPECT_EQ(Err(R"({"cmd": "conn_stop", "cid": "4", "phase": "4:udp"})"), "OK");
  // The ticket was registered with "4:tcp" and the stop names "4:udp"; it is gone all the same,
  // and before the answer was sent.
  EXPECT_FALSE(connector_->HasTicket("4"));
  EXPECT_EQ(LastConnectorCall(), FromText(R"({"op": "Cancel", "id": "4"})"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "bad connection phase (expected 4:tcp, got 4:udp)"));
  ASSERT_EQ(Err(R"({"cmd": "chan_accept", "chid": "5", "peer_nid": "20", "phase": "p5"})"), "OK");
  // The stop has no phase, yet it is compared with "p5", so the warning shows an empty text.
  EXPECT_EQ(Err(R"({"cmd": "chan_stop", "chid": "5"})"), "OK");
  EXPECT_FALSE(connector_->HasTicket("5"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "bad channel phase (expected 'p5', got '')"));
}

TEST_F(ConnectionCommandsTest, StopsOfEstablishedConnections) {
  // Each of the four connections takes another way through OnMaster_conn_stop: "1" is used here,
  // "2" is shared and in use, "3" is shared and waiting for a new link, and "4" is a serial port.
  AddConnection("1", "USB/used", "20", kNode);
  AddConnection("2", "USB/shared", kNode, "20");
  AddConnection("3", "USB/kept", kNode, "20");
  AddConnection("4", "COM/COM3", kNode, "20");
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    // Only "3" is reconnecting; without this it would be closed after the delay, as "2" is.
    connections_->reconnecting.insert("3");
  }
  // Using node: closed at once.
  EXPECT_EQ(Err(R"({"cmd": "conn_stop", "cid": "1", "phase": "1:tcp"})"), "OK");
  EXPECT_EQ(ConnectionOps("1"), std::vector<std::string>{"Close"});
  // Sharing node of a USB device waiting for a new link: no longer kept,
  // closed at once; of a serial port: closed at once.
  EXPECT_EQ(Err(R"({"cmd": "conn_stop", "cid": "3"})"), "OK");
  // The order matters as well as the two operations: keeping the device ends before the close.
  EXPECT_EQ(ConnectionOps("3"), (std::vector<std::string>{"DisableKeepdev", "Close"}));
  EXPECT_EQ(Err(R"({"cmd": "conn_stop", "cid": "4"})"), "OK");
  EXPECT_EQ(ConnectionOps("4"), std::vector<std::string>{"Close"});
  // Sharing node of a USB device: answered now, closed after the delay.
  EXPECT_EQ(Err(R"({"cmd": "conn_stop", "cid": "2", "phase": "2:udp"})"), "OK");
  // Looked at right after the answer, within the 300 ms before the queued close runs.
  EXPECT_TRUE(ConnectionOps("2").empty());
  EXPECT_TRUE(LogCapture::Get().Contains("", "bad connection phase (expected 2:tcp, got 2:udp)"));
  // The mismatch of phases was only logged, so the delayed close still has to come.
  EXPECT_TRUE(WaitFor([this] { return ConnectionOps("2") == std::vector<std::string>{"Close"}; }, 5000));
}

TEST_F(ConnectionCommandsTest, StopForDisconnectEndsAutomaticReconnection) {
  AddConnection("1", "USB/used", "20", kNode);
  // The entry is for the same device and server node as connection "1", because OnMaster_conn_stop
  // takes that pair from the connection's record.
  user_->AddPendingConnection(Json::Value(), "USB/used", "20", "zlib", "", false);
  Json::Value pending;
  // Without this check the later EXPECT_FALSE would also pass if the entry had never been stored.
  ASSERT_TRUE(user_->GetPendingConnection("USB/used", "20", pending));
  EXPECT_EQ(Err(R"({"cmd": "conn_stop", "cid": "1", "reason": "disconnect"})"), "OK");
  EXPECT_FALSE(user_->GetPendingConnection("USB/used", "20", pending));
  // The entry must be gone from settings loaded anew too, or the reconnection would come back with
  // them.
  EXPECT_FALSE(Reload(kEmail)->GetPendingConnection("USB/used", "20", pending));
  EXPECT_EQ(ConnectionOps("1"), std::vector<std::string>{"Close"});
}

TEST_F(ConnectionCommandsTest, SharingSideStartsAndAnswersWhenLaunched) {
  const std::string device_id = "USB/VID_1234&PID_5678/serial";
  // The lock is cleared explicitly so that OnMaster_conn_share gets past its lock check for this
  // device.
  user_->SetDeviceLocked(device_id, false, false);
  user_->SetDisconnectTimeout(device_id, 120);
  // Only this device is present on the node. "USB/unplugged" has a connection but no device, and
  // "USB/locked" has no device either, so its "access_denied" shows that the lock is checked
  // before the device is looked up.
  session_->UpdateDevices({{device_id, std::make_shared<FakeUsbDevice>(device_id, "dongle")}});
  AddConnection("1", device_id, kNode, "20");
  AddConnection("2", "USB/unplugged", kNode, "20");
  AddConnection("3", "USB/locked", kNode, "20");
  user_->SetDeviceLocked("USB/locked", true, false);

  EXPECT_EQ(Err(R"({"cmd": "conn_share", "cid": "9", "phase": "9:tcp"})"), "no_connection_id");
  EXPECT_EQ(Err(R"({"cmd": "conn_share", "cid": "2", "phase": "2:tcp"})"), "no_device_id");
  EXPECT_EQ(Err(R"({"cmd": "conn_share", "cid": "3", "phase": "3:tcp"})"), "access_denied");

  // A start that fails gives the device back.
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->start_result = Session::DeviceConnections::kRefused;
  }
  EXPECT_EQ(Err(R"({"cmd": "conn_share", "cid": "1", "phase": "1:tcp"})"), "internal_error");
  // The claim was made before the start was tried, so an absent owner shows that the failed start
  // gave it back.
  EXPECT_FALSE(DeviceOwners::GetDeviceOwner(device_id));

  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->start_result = Session::DeviceConnections::kStarted;
  }
  // Sent without Command(), which would wait for an answer that comes only after ReportLaunched
  // below.
  link_->Send(FromText(R"({"cmd": "conn_share", "tag": "as-50", "cid": "1", "phase": "1:tcp"})"));
  // The refused start recorded one operation on "1", so this one is the second.
  EXPECT_TRUE(WaitFor([this] { return ConnectionOps("1").size() == 2; }, 5000));
  // The idle time is the 120 set through SetDisconnectTimeout above.
  EXPECT_EQ(connections_->Calls().back(), FromText(R"({"op": "StartDeviceServer", "id": "1", "phase": "1:tcp",
                                                       "device": ")" + device_id + R"(", "idle": 120})"));
  // After a successful start the session stays the owner, in contrast to the failed one.
  EXPECT_EQ(DeviceOwners::GetDeviceOwner(device_id), session_);
  // Nothing is answered until the device side reports.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(link_->Received("conn_share"));
  connections_->ReportLaunched("1", 0);
  // The answer carries the tag of the command sent earlier, so it is matched to that command
  // although it comes late.
  EXPECT_EQ(NextNamed("conn_share"), FromText(R"({"cmd": "conn_share", "tag": "as-50", "err": "OK", "cid": "1"})"));
  // The successful start still holds its claim, so the test gives it back and does not leave it to
  // later tests.
  DeviceOwners::ClearDeviceOwner(device_id);
}

// The device side's start-up results as the account server reads them.
TEST_F(ConnectionCommandsTest, UsingSideAndTheLaunchResults) {
  // Server "20" and client "17" make this node the using side, so the lock check does not apply.
  AddConnection("1", "USB/remote", "20", kNode);
  {
    std::lock_guard<std::mutex> hold(nodes_->lock);
    // The timeout of 30 seconds published for the device on node "20" must turn up as "idle" in
    // the recorded starts below.
    nodes_->devices[{"20", "USB/remote"}] = FromText(R"({"st": "onl", "info": {"timeout": 30}})");
  }
  EXPECT_EQ(Err(R"({"cmd": "conn_add_remote", "cid": "9"})"), "no_connection_id");
  // Only kComPortBusy has its own answer; the other two share "no_connection_id", the same code as
  // for an unknown connection.
  const struct {
    int start;
    const char* err;
  } refusals[] = {{Session::DeviceConnections::kComPortBusy, "device_busy"},
                  {Session::DeviceConnections::kRefused, "no_connection_id"},
                  {Session::DeviceConnections::kNotLaunched, "no_connection_id"}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.start);
    {
      std::lock_guard<std::mutex> hold(connections_->lock);
      connections_->start_result = refusal.start;
    }
    EXPECT_EQ(Err(R"({"cmd": "conn_add_remote", "cid": "1", "phase": "1:tcp"})"), refusal.err);
  }
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->start_result = Session::DeviceConnections::kStarted;
  }
  // The sign matters: 16 is answered "device_busy" and -16 "remote_device_busy". The results 3 and
  // 22 have no code of their own and become the plain "error".
  const struct {
    int result;
    const char* err;
  } launches[] = {{0, "OK"},         {2, "no_driver"}, {16, "device_busy"},       {19, "no_device_id"},
                  {105, "canceled"}, {-16, "remote_device_busy"}, {3, "error"}, {22, "error"}};
  for (const auto& launch : launches) {
    SCOPED_TRACE(launch.result);
    // Tags are built from the result and stay distinct: 0 gives "as-100", 105 gives "as-205" and
    // -16 gives "as-84". None meets the low numbers that Command() used above.
    const std::string tag = "as-" + std::to_string(100 + launch.result);
    // Earlier rounds left operations on "1", so each round waits for one more than it found.
    const size_t starts = ConnectionOps("1").size();
    link_->Send(FromText(R"({"cmd": "conn_add_remote", "cid": "1", "phase": "1:tcp", "tag": ")" + tag + "\"}"));
    // The launch may be reported only after the start was recorded, as before that there is no
    // started client it could belong to.
    ASSERT_TRUE(WaitFor([this, starts] { return ConnectionOps("1").size() == starts + 1; }, 5000));
    EXPECT_EQ(connections_->Calls().back(),
              FromText(R"({"op": "StartDeviceClient", "id": "1", "phase": "1:tcp", "idle": 30})"));
    connections_->ReportLaunched("1", launch.result);
    EXPECT_EQ(NextNamed("conn_add_remote"),
              FromText(R"({"cmd": "conn_add_remote", "err": ")" + std::string(launch.err) + R"(", "cid": "1", "tag": ")" +
                       tag + "\"}"));
  }
}

// The handler passes the whole command on without looking at "use", so the answer depends only on
// what the connector returns.
TEST_F(ConnectionCommandsTest, ChannelUse) {
  EXPECT_EQ(Err(R"({"cmd": "chan_use", "chid": "1", "use": "chat"})"), "OK");
  EXPECT_EQ(LastConnectorCall(), FromText(R"({"op": "UseChannel", "id": "1"})"));
  // With the fake refusing, the same path has to end in "error".
  connector_->use_succeeds = false;
  EXPECT_EQ(Err(R"({"cmd": "chan_use", "chid": "2", "use": "dev"})"), "error");
}

}  // namespace
}  // namespace tarvo::SessionTesting
