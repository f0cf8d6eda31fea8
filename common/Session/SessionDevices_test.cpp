/*
 * Drives a session against a fake master server and checks which devices it reports, when, and in
 * which form. The tests start the session, accept its link, hand it devices and send the greeting,
 * then read the login and, where needed, answer it. What a change turns into depends on that
 * point: part of the login, a difference, or a full list after sign-in.
 */
#include <gtest/gtest.h>

#include "common/Core/Settings/User.h"
#include "testing/LogCapture.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// The vendor part 1234 comes back as the number 0x1234 in the report.
constexpr char kShared[] = "USB/VID_1234&PID_5678&REV_0100&SN_shared";
constexpr char kNew[] = "USB/VID_1234&PID_5678&REV_0100&SN_new";
constexpr char kLater[] = "USB/VID_1234&PID_5678&REV_0100&SN_later";

// Devices the user unlocked before, and one this computer never saw.
class SessionDevicesTest : public SessionTest {
 protected:
  // Unlocks two of the ids in advance. kNew is left unknown to the user settings, so the session
  // has to lock it on first sight.
  void SetUp() override {
    SessionTest::SetUp();
    user_->SetDeviceLocked(kShared, false, false);
    user_->SetDeviceLocked(kLater, false, false);
  }
  static Session::Devices Devices(std::initializer_list<const char*> ids) {
    Session::Devices devices;
    for (const char* id : ids) devices[id] = std::make_shared<FakeUsbDevice>(id, std::string("name of ") + id, true);
    return devices;
  }
  // Accepts, hands the session `devices` (the attempt holds the session
  // loop until the server has accepted), greets; the login is read, not
  // answered.
  Json::Value Login(std::shared_ptr<MasterPeer::Link>& link, const Session::Devices& devices) {
    // The order matters: accept first, since the loop is held until then, then the devices, then
    // the greeting, so that the login that follows already lists them.
    link = master_->Accept();
    if (!link) return Json::Value();
    session_->UpdateDevices(devices);
    Json::Value hello;
    hello["cmd"] = "hello";
    hello["tag"] = "as-0";
    // Version 4 is the lowest for which the entries carry "mkn".
    hello["proto"] = 4;
    link->Send(hello);
    return link->NextRequest();
  }
  // The answer repeats the tag of the login so that it is matched to that request, and it gives
  // the session node id 17.
  static void Answer(MasterPeer::Link& link, const Json::Value& login) {
    Json::Value answer;
    answer["nid"] = "17";
    link.connection->Respond("login", login["tag"].asString(), "OK", answer);
  }
};

TEST_F(SessionDevicesTest, FirstSeenDeviceIsLockedAndLeftOutOfTheLogin) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  // The part is copied out, because the login itself is a temporary that ends with this statement.
  const Json::Value devs = Login(link, Devices({kShared, kNew}))["x_node"]["node"]["devs"];
  EXPECT_TRUE(user_->IsDeviceLocked(kNew));
  EXPECT_FALSE(devs.isMember(kNew));
  ASSERT_TRUE(devs.isMember(kShared));
  const Json::Value& entry = devs[kShared];
  EXPECT_EQ(entry["st"], "onl");
  EXPECT_EQ(entry["info"]["kind"], "usb");
  EXPECT_EQ(entry["info"]["name"], std::string("name of ") + kShared);
  EXPECT_EQ(entry["info"]["usb"]["vid"].asInt(), 0x1234);
  // Class, subclass and protocol make the three.
  EXPECT_EQ(entry["info"]["usb"]["cls"].size(), 3u);
  EXPECT_TRUE(entry["info"]["mkn"].asBool());  // the hello chose version 4
}

TEST_F(SessionDevicesTest, ChangesAfterSignInGoOutAsDifferences) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value login = Login(link, Devices({kShared}));
  Answer(*link, login);
  // Without this wait the update could come before activation and would be marked as pending
  // instead of going out as a difference.
  ASSERT_TRUE(WaitFor([this] { return session_->Requests().ControlWantsServerLoginStatus(); }));
  // Replacing one id by another makes a single report with both a removal and an addition.
  session_->UpdateDevices(Devices({kLater}));
  const Json::Value report = link->NextRequest();
  EXPECT_EQ(report["cmd"], "inf_nod");
  EXPECT_TRUE(report["x_node"]["diff"].asBool());
  const Json::Value& devs = report["x_node"]["node"]["devs"];
  EXPECT_EQ(devs[kShared]["st"], "del");
  EXPECT_EQ(devs[kLater]["st"], "onl");
  EXPECT_TRUE(devs[kLater]["info"]["mkn"].asBool());
  // The desktop clients are notified as well, under the node id the server gave.
  const std::vector<std::string> lists = control_->DeviceListNodes();
  EXPECT_NE(std::find(lists.begin(), lists.end(), "17"), lists.end());
  // The same set again changes nothing and reports nothing.
  session_->UpdateDevices(Devices({kLater}));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Devices list is not changed."));
}

// A change between login and answer cannot go out at once. The report after sign-in must therefore
// hold the whole list, kShared included, although only kLater is new.
TEST_F(SessionDevicesTest, ChangeDuringSignInIsSentInFullAfterIt) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value login = Login(link, Devices({kShared}));
  EXPECT_FALSE(login["x_node"]["node"]["devs"].isMember(kLater));
  // The link exists but the session is not activated, so the update just sets the pending flag.
  session_->UpdateDevices(Devices({kShared, kLater}));
  Answer(*link, login);
  const Json::Value report = link->NextRequest();
  EXPECT_EQ(report["cmd"], "inf_nod");
  EXPECT_TRUE(report["x_node"]["node"]["devs"].isMember(kShared));
  EXPECT_TRUE(report["x_node"]["node"]["devs"].isMember(kLater));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Fixing devices list"));
}

// The desktop clients' form: locked devices with their sharing state, port
// names, connections (before sign-in only those that keep their device) and
// deleted invitations; the account server's form of the same devices.
TEST_F(SessionDevicesTest, DesktopClientsSeeMoreThanTheServer) {
  constexpr char kLockedShared[] = "USB/VID_1234&PID_5678&REV_0100&SN_locked_shared";
  constexpr char kLocked[] = "USB/VID_1234&PID_5678&REV_0100&SN_locked";
  // One locked device is shared and one is not, to get both "shr" and "lok" in the clients' form.
  user_->SetDeviceLocked(kLockedShared, true, false);
  user_->SetDeviceShared(kLockedShared, true);
  user_->SetDeviceLocked(kLocked, true, false);
  user_->SetDeviceLocked("COM/COM7", false, false);
  user_->SetDeviceLocked("COM/COM9", false, false);
  Json::Value invite;
  invite["invid"] = "i9";
  invite["st"] = "deleted";
  user_->SetInvite(kShared, "friend@test", invite);
  {
    std::lock_guard<std::mutex> hold(connections_->lock);
    // Entered as c2, then c1, so that the order checked at the end cannot come from the order of
    // insertion.
    for (const char* id : {"c2", "c1"}) {
      Json::Value& record = connections_->parameters[id];
      record["cid"] = id;
      record["nid_server"] = "0";  // this node before sign-in
      record["devid"] = kShared;
    }
    // This connection serves the virtual port COM9 from this node, which is why COM9 is missing
    // from both forms below.
    connections_->parameters["c3"]["nid_server"] = "0";
    connections_->parameters["c3"]["devid"] = "COM/COM9";
    connections_->open = {"c1", "c2", "c3"};
    // All three connections are open but only c1 keeps its device, so it alone is shown before
    // sign-in.
    connections_->keeping_device = {"c1"};
  }
  Session::Devices devices = Devices({kShared, kLockedShared, kLocked});
  devices["COM/COM7"] = std::make_shared<FakeComDevice>("COM7");
  devices["COM/COM9"] = std::make_shared<FakeComDevice>("COM9", true);
  ASSERT_TRUE(Start());
  auto link = master_->Accept();  // the connection attempt holds the loop until then
  ASSERT_TRUE(link);
  Json::Value server;
  Json::Value clients;
  session_->GetWorkLoop()->PostAndWait([&] {
    // The same devices in both forms; "USB/gone" is passed as removed to the server's form only.
    server = session_->OwnDevices().MakeDevlistInfo(devices, {"USB/gone"});
    clients = session_->OwnDevices().MakeDevlistInfo(devices, {}, true);
  });
  // Member names come sorted by character code, so "USB/V" stands before "USB/g".
  EXPECT_EQ(server.getMemberNames(), (std::vector<std::string>{"COM/COM7", kShared, "USB/gone"}));
  EXPECT_EQ(server["USB/gone"]["st"], "del");
  EXPECT_FALSE(server["COM/COM7"]["info"].isMember("com"));
  EXPECT_FALSE(server[kShared].isMember("conn"));
  EXPECT_EQ(clients.getMemberNames(), (std::vector<std::string>{"COM/COM7", kLocked, kLockedShared, kShared}));
  EXPECT_EQ(clients[kLockedShared]["st"], "shr");
  EXPECT_EQ(clients[kLocked]["st"], "lok");
  EXPECT_EQ(clients[kShared]["st"], "onl");
  const Json::Value& port = clients["COM/COM7"]["info"];
  EXPECT_EQ(port["kind"], "ser");
  // The user gave this port no description, so its friendly name is used.
  EXPECT_EQ(port["nick"], "friendly COM7");
  EXPECT_EQ(port["com"]["original_name"], "enumerated COM7");
  ASSERT_EQ(clients[kShared]["conn"].size(), 1u);
  EXPECT_EQ(clients[kShared]["conn"][0]["cid"], "c1");
  ASSERT_EQ(clients[kShared]["invites"].size(), 1u);
  EXPECT_EQ(clients[kShared]["invites"][0]["invid"], "i9");
  EXPECT_EQ(clients[kShared]["invites"][0]["to"], "friend@test");
  EXPECT_EQ(clients[kShared]["invites"][0]["st"], "deleted");
  EXPECT_FALSE(clients[kLocked].isMember("invites"));
  // A device without connections has an empty array here, not a missing member.
  EXPECT_EQ(clients[kLocked]["conn"], Json::Value(Json::arrayValue));

  // Signed in, every connection is shown, in id order.
  Json::Value hello;
  hello["cmd"] = "hello";
  hello["tag"] = "as-0";
  hello["proto"] = 4;
  link->Send(hello);
  Answer(*link, link->NextRequest());
  ASSERT_TRUE(WaitFor([this] { return session_->Requests().ControlWantsServerLoginStatus(); }));
  {
    // The records name the node id the server gave.
    std::lock_guard<std::mutex> hold(connections_->lock);
    // The records said "0" until now; they must name node 17 to count as connections of this node
    // again.
    for (const char* id : {"c1", "c2"}) connections_->parameters[id]["nid_server"] = "17";
  }
  session_->GetWorkLoop()->PostAndWait([&] { clients = session_->OwnDevices().MakeDevlistInfo(devices, {}, true); });
  // Signed in, c2 is listed too, although it does not keep its device.
  ASSERT_EQ(clients[kShared]["conn"].size(), 2u);
  EXPECT_EQ(clients[kShared]["conn"][0]["cid"], "c1");
  EXPECT_EQ(clients[kShared]["conn"][1]["cid"], "c2");
}

}  // namespace
}  // namespace tarvo::SessionTesting
