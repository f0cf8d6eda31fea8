#include <gtest/gtest.h>

#include "common/Core/Settings/User.h"
#include "testing/LogCapture.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

constexpr char kShared[] = "USB/VID_1234&PID_5678&REV_0100&SN_shared";
constexpr char kNew[] = "USB/VID_1234&PID_5678&REV_0100&SN_new";
constexpr char kLater[] = "USB/VID_1234&PID_5678&REV_0100&SN_later";

// Devices the user unlocked before, and one this computer never saw.
class SessionDevicesTest : public SessionTest {
 protected:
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
    link = master_->Accept();
    if (!link) return Json::Value();
    session_->UpdateDevices(devices);
    Json::Value hello;
    hello["cmd"] = "hello";
    hello["tag"] = "as-0";
    hello["proto"] = 4;
    link->Send(hello);
    return link->NextRequest();
  }
  static void Answer(MasterPeer::Link& link, const Json::Value& login) {
    Json::Value answer;
    answer["nid"] = "17";
    link.connection->Respond("login", login["tag"].asString(), "OK", answer);
  }
};

TEST_F(SessionDevicesTest, FirstSeenDeviceIsLockedAndLeftOutOfTheLogin) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value devs = Login(link, Devices({kShared, kNew}))["x_node"]["node"]["devs"];
  EXPECT_TRUE(user_->IsDeviceLocked(kNew));
  EXPECT_FALSE(devs.isMember(kNew));
  ASSERT_TRUE(devs.isMember(kShared));
  const Json::Value& entry = devs[kShared];
  EXPECT_EQ(entry["st"], "onl");
  EXPECT_EQ(entry["info"]["kind"], "usb");
  EXPECT_EQ(entry["info"]["name"], std::string("name of ") + kShared);
  EXPECT_EQ(entry["info"]["usb"]["vid"].asInt(), 0x1234);
  EXPECT_EQ(entry["info"]["usb"]["cls"].size(), 3u);
  EXPECT_TRUE(entry["info"]["mkn"].asBool());  // the hello chose version 4
}

TEST_F(SessionDevicesTest, ChangesAfterSignInGoOutAsDifferences) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value login = Login(link, Devices({kShared}));
  Answer(*link, login);
  ASSERT_TRUE(WaitFor([this] { return session_->ControlWantsServerLoginStatus(); }));
  session_->UpdateDevices(Devices({kLater}));
  const Json::Value report = link->NextRequest();
  EXPECT_EQ(report["cmd"], "inf_nod");
  EXPECT_TRUE(report["x_node"]["diff"].asBool());
  const Json::Value& devs = report["x_node"]["node"]["devs"];
  EXPECT_EQ(devs[kShared]["st"], "del");
  EXPECT_EQ(devs[kLater]["st"], "onl");
  EXPECT_TRUE(devs[kLater]["info"]["mkn"].asBool());
  const std::vector<std::string> lists = control_->DeviceListNodes();
  EXPECT_NE(std::find(lists.begin(), lists.end(), "17"), lists.end());
  // The same set again changes nothing and reports nothing.
  session_->UpdateDevices(Devices({kLater}));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Devices list is not changed."));
}

TEST_F(SessionDevicesTest, ChangeDuringSignInIsSentInFullAfterIt) {
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link;
  const Json::Value login = Login(link, Devices({kShared}));
  EXPECT_FALSE(login["x_node"]["node"]["devs"].isMember(kLater));
  session_->UpdateDevices(Devices({kShared, kLater}));
  Answer(*link, login);
  const Json::Value report = link->NextRequest();
  EXPECT_EQ(report["cmd"], "inf_nod");
  EXPECT_TRUE(report["x_node"]["node"]["devs"].isMember(kShared));
  EXPECT_TRUE(report["x_node"]["node"]["devs"].isMember(kLater));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Fixing devices list"));
}

}  // namespace
}  // namespace tarvo::SessionTesting
