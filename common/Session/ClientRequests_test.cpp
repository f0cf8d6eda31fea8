#include <gtest/gtest.h>

#include <atomic>

#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

constexpr char kDevice[] = "USB/VID_1234&PID_5678&REV_0100&SN_pad";

// A signed-in session (node "17") whose account server the test scripts.
class ClientRequestsTest : public SessionTest {
 protected:
  bool StartSignedIn() {
    if (!Start()) return false;
    link_ = SignIn("17");
    return link_ != nullptr;
  }
  // The next request of the node named `cmd`; null when none came.
  Json::Value NextRequestOf(const std::string& cmd) {
    for (int skipped = 0; skipped < 20; ++skipped) {
      Json::Value packet = link_->NextRequest();
      if (packet.isNull() || packet["cmd"] == cmd) return packet;
    }
    return Json::Value();
  }
  // The device entry of the next device report.
  Json::Value NextDeviceReport() { return NextRequestOf("inf_nod")["x_node"]["node"]["devs"][kDevice]; }
  Json::Value LocalDevice() {
    return OnLoop([this] {
      std::string node_id;
      std::string node_name;
      Json::Value devices;
      session_->Requests().ControlWantsLocalDevices(node_id, node_name, devices);
      return devices[kDevice];
    });
  }
  size_t DeviceListsOfThisNode() {
    const std::vector<std::string> nodes = control_->DeviceListNodes();
    return std::count(nodes.begin(), nodes.end(), "17");
  }

  std::shared_ptr<MasterPeer::Link> link_;
};

TEST_F(ClientRequestsTest, DeviceSettingsAreStoredReportedAndShown) {
  user_->SetDeviceLocked(kDevice, false, false);
  ASSERT_TRUE(StartSignedIn());
  session_->UpdateDevices({{kDevice, std::make_shared<FakeUsbDevice>(kDevice, "Pad")}});
  EXPECT_EQ(NextDeviceReport()["st"], "onl");

  // A description: stored and reported; the same one again changes nothing.
  EXPECT_TRUE(OnLoop([this] { return session_->Requests().ControlUpdatesDeviceDescription(kDevice, "my pad"); }));
  EXPECT_EQ(NextDeviceReport()["info"]["nick"], "my pad");
  EXPECT_FALSE(OnLoop([this] { return session_->Requests().ControlUpdatesDeviceDescription(kDevice, "my pad"); }));
  EXPECT_EQ(user_->GetDeviceDescription(kDevice), "my pad");

  // The three access words, as the clients' list shows them; a locked
  // device leaves the server's list.
  const struct {
    bool locked;
    bool shared;
    const char* shown;
    const char* reported;  // nullptr: no report
  } steps[] = {
      {true, false, "lok", "del"},
      {true, true, "shr", nullptr},
      {false, true, "onl", "onl"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.shown);
    const size_t lists = DeviceListsOfThisNode();
    EXPECT_TRUE(
        OnLoop([&] { return session_->Requests().ControlUpdatesDeviceStatus(kDevice, step.locked, step.shared); }));
    EXPECT_EQ(user_->IsDeviceLocked(kDevice), step.locked);
    EXPECT_EQ(user_->IsDeviceShared(kDevice), step.shared);
    if (step.reported) {
      EXPECT_EQ(NextDeviceReport()["st"], step.reported);
    }
    EXPECT_GT(DeviceListsOfThisNode(), lists) << "the clients see the change";
    EXPECT_EQ(LocalDevice()["st"], step.shown);
  }

  // Time-outs: an unchanged one (0 for a device without one) is refused.
  EXPECT_FALSE(OnLoop([this] { return session_->Requests().ControlUpdatesDisconnectTimeout("USB/other", 0); }));
  EXPECT_TRUE(OnLoop([this] { return session_->Requests().ControlUpdatesDisconnectTimeout(kDevice, 30); }));
  EXPECT_EQ(NextDeviceReport()["info"]["timeout"].asInt(), 30);
  EXPECT_EQ(LocalDevice()["info"]["timeout"].asInt(), 30);
}

TEST_F(ClientRequestsTest, RequestsTheSessionRefuses) {
  ASSERT_TRUE(StartSignedIn());
  connections_->connections = {"c1"};
  connections_->parameters["c1"]["nid_server"] = "12";
  // Compression names are exact; the connection must exist.
  EXPECT_FALSE(OnLoop([this] { return session_->Requests().ControlUpdatesConnectionParameters("c1", "LZ4"); }));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Parameter 'compress' is invalid: 'LZ4'"));
  EXPECT_FALSE(OnLoop([this] { return session_->Requests().ControlUpdatesConnectionParameters("c9", "lz4"); }));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Unable to find connection #c9"));
  // Disconnecting everything is for offline use only.
  EXPECT_FALSE(OnLoop([this] { return session_->Requests().ControlWantsDisconnectAll(); }));
  // Names of virtual COM ports: empty, too long, or a character outside
  // [A-Za-z0-9_].
  for (const std::string& name : {std::string(81, 'x'), std::string("COM 1"), std::string("COM-1")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OnLoop([&] { return session_->Requests().ControlUpdatesComportVirtualName("COM/COM3", "12", name); }),
              Session::Control::kComNameInvalid);
  }
  // An empty name means the port's own name, taken from its id here.
  EXPECT_EQ(OnLoop([this] { return session_->Requests().ControlUpdatesComportVirtualName("COM/COM3", "12", ""); }),
            Session::Control::kComNameDone);
  EXPECT_EQ(user_->GetComportVirtualName("COM/COM3", "12"), "COM3");
}

// Offline, "disconnect_all" stops the device connections, and each
// connection that ends reports to the session, which reads its state: the
// session holds no lock of its own while the parts stop.
TEST_F(ClientRequestsTest, DisconnectAllEndsLiveConnectionsWithoutDeadlock) {
  ASSERT_TRUE(StartSignedIn());
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    connections_->open = {"c1"};
    connections_->parameters["c1"]["devid"] = "USB/remote";
    connections_->parameters["c1"]["nid_server"] = "12";
  }
  // Signed out and kept out: the account server's ports refuse from now on.
  master_->ClosePort(0);
  master_->ClosePort(1);
  link_->connection->Close();
  // Deactivation drops what is queued on the loop: the request comes after.
  ASSERT_TRUE(LogCapture::Get().WaitForLine("", "Session 'owner@test' deactivated.", std::chrono::seconds(10)));
  Core::Semaphore done;
  std::atomic<bool> result = false;
  session_->GetWorkLoop()->Post([this, &done, &result] {
    result = session_->Requests().ControlWantsDisconnectAll();
    done.Post();
  });
  ASSERT_TRUE(done.TimedWait(10000)) << "the session loop is stuck";
  EXPECT_TRUE(result);
  const std::vector<Json::Value> statuses = control_->ConnectionStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["id_connection"], "c1");
  EXPECT_EQ(statuses.back()["status"], "deleted");
}

#ifndef NDEBUG
// The clients' requests run on the session loop only: one that comes from
// another thread is a fault the debug build stops at once.
using ClientRequestsDeathTest = ClientRequestsTest;
TEST_F(ClientRequestsDeathTest, ARequestFromAnotherThreadAbortsNamingTheSessionLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(StartSignedIn());
  const velmora::test::TempFoldersInside child_folders;
  EXPECT_DEATH(session_->Requests().ControlUpdatesDeviceDescription(kDevice, "my pad"),
               "ClientRequests::ControlUpdatesDeviceDescription.*runs outside its work loop 'session:");
}
#endif

// The node records the clients' device lists show, from the node table and
// what this node keeps of its own.
class NodeRecordsTest : public ClientRequestsTest {
 protected:
  void SetUp() override {
    ClientRequestsTest::SetUp();
    parts_.nodes_manager = [nodes = nodes_] { return nodes; };
  }
  Json::Value NodeRecord(const std::string& node_id) {
    return OnLoop([&] {
      Json::Value record;
      return session_->Requests().ControlWantsNodeInfo(node_id, record) ? record : Json::Value();
    });
  }
  std::shared_ptr<FakeNodesManager> nodes_ = std::make_shared<FakeNodesManager>();
};

TEST_F(NodeRecordsTest, RecordsCarryKeptDevicesPortNamesAndInvitations) {
  nodes_->nodes["12"] = FromText(R"({"nid": "12", "name": "desk", "st": "onl", "devs": {
      "COM/COM3": {"st": "onl", "info": {"kind": "ser", "name": "COM3"}},
      "USB/VID_1&PID_2&REV_3&SN_a": {"st": "onl", "info": {"kind": "usb"}}}})");
  nodes_->invites[{"12", "COM/COM3"}] = FromText(R"({"i1": {"touid": "u9", "st": "accepted"}})");
  // Another account's node that shares nothing any more.
  nodes_->nodes["13"] = FromText(R"({"nid": "13", "email": "other@test", "st": "onl", "devs": []})");
  user_->SetComportVirtualName("COM/COM3", "12", "Remote_3");
  // A device kept for automatic reconnection that its node no longer lists.
  Json::Value kept;
  kept["info"]["kind"] = "usb";
  kept["info"]["name"] = "Kept";
  user_->AddPendingConnection(kept, "USB/VID_9&PID_9&REV_1&SN_k", "12", "lz4", "", false);
  ASSERT_TRUE(StartSignedIn());

  EXPECT_TRUE(NodeRecord("99").isNull()) << "an unknown node has no record";
  const Json::Value record = NodeRecord("12");
  const Json::Value& port = record["devs"]["COM/COM3"];
  EXPECT_EQ(port["info"]["name"], "Remote_3");
  EXPECT_EQ(port["info"]["com"]["original_name"], "COM3");
  EXPECT_EQ(port["invites"][0]["invid"], "i1");
  EXPECT_EQ(port["invites"][0]["st"], "accepted");
  const Json::Value& off = record["devs"]["USB/VID_9&PID_9&REV_1&SN_k"];
  EXPECT_EQ(off["st"], "off");
  EXPECT_EQ(off["info"]["name"], "Kept");
  EXPECT_EQ(off["conn"][0]["st"], "shared");
  EXPECT_EQ(record["devs"]["USB/VID_1&PID_2&REV_3&SN_a"]["st"], "onl");
  EXPECT_FALSE(record.isMember("st") && record["st"] == "del");

  const Json::Value foreign = NodeRecord("13");
  EXPECT_EQ(foreign["st"], "del");
  EXPECT_TRUE(foreign["devs"].isObject());
  EXPECT_TRUE(foreign["devs"].empty());
}

// A device record is what its node reported, passed on by the account
// server: members of another kind than the clients' list puts its own
// members into are replaced, and the record is still built (an exception
// here would end the service, since the list is built on the session loop).
TEST_F(NodeRecordsTest, DeviceMembersOfAnotherKindAreReplacedNotThrownAt) {
  const struct {
    const char* name;
    const char* device;       // the node's report of "COM/COM3"
    const char* invitations;  // the node table's invitations of it
  } cases[] = {
      {"port names under a text", R"({"st": "onl", "info": {"kind": "ser", "name": "COM3", "com": "x"}})", nullptr},
      {"port names under an array", R"({"st": "onl", "info": {"kind": "ser", "name": "COM3", "com": [1]}})", nullptr},
      {"invitations under a number", R"({"st": "onl", "info": {"kind": "ser", "name": "COM3"}, "invites": 7})",
       R"({"i1": {"touid": "u9", "st": "accepted"}})"},
      {"an invitation that is a text", R"({"st": "onl", "info": {"kind": "ser", "name": "COM3"}})",
       R"({"i1": "accepted"})"},
  };
  user_->SetComportVirtualName("COM/COM3", "12", "Remote_3");
  ASSERT_TRUE(StartSignedIn());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    {
      std::lock_guard<std::mutex> hold(nodes_->lock);
      nodes_->nodes["12"] = FromText(R"({"nid": "12", "name": "desk", "st": "onl"})");
      nodes_->nodes["12"]["devs"]["COM/COM3"] = FromText(test.device);
      nodes_->invites.clear();
      if (test.invitations) nodes_->invites[{"12", "COM/COM3"}] = FromText(test.invitations);
    }
    const Json::Value record = OnLoop([this] {
      Json::Value built;
      bool answered = false;
      EXPECT_NO_THROW(answered = session_->Requests().ControlWantsNodeInfo("12", built));
      return answered ? built : Json::Value();
    });
    const Json::Value& port = record["devs"]["COM/COM3"];
    EXPECT_EQ(port["info"]["name"], "Remote_3");
    EXPECT_EQ(port["info"]["com"]["original_name"], "COM3");
    if (test.invitations) {
      ASSERT_TRUE(port["invites"].isArray());
      ASSERT_EQ(port["invites"].size(), 1u);
      EXPECT_EQ(port["invites"][0]["invid"], "i1");
    }
  }
}

}  // namespace
}  // namespace tarvo::SessionTesting
