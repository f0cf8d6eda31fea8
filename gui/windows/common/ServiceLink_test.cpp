// The service link against a scripted service on loopback: what each kind
// of message does to the link's state, and how the link recovers.
#include <gtest/gtest.h>

#include "gui/windows/common/testing/JsonForTests.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/common/CommandManager.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/ProxySettings.h"
#include "common/Net/testing/LoopbackPair.h"
#include "gui/windows/common/testing/ScriptedService.h"
#include "platform/service/ServiceManager.h"
#include "platform/tcptable/testing/OtherUserListener.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace tarvo::control {
namespace {

using namespace std::chrono_literals;

using Testing::ParseJson;

// The level of the first line written with exactly `text` (no line end
// added); -1 when none was.
int LevelOfLine(const std::string& text) {
  for (const auto& line : velmora::test::LogCapture::Get().Lines()) {
    if (line.text == text) return line.level;
  }
  return -1;
}

class ServiceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the link starts, so that it sees the link's first lines.
    velmora::test::LogCapture::Get();
    Core::Config::SetUtf8("gui_port", std::to_string(service_.port()));
    controller_ = std::make_shared<CDllController>();
    controller_->SetModel(model_);
    controller_->EnableEventCallback(true);
    service_.AcceptInBackground();
    controller_->Start();
    ASSERT_TRUE(service_.Accepted());
    // Every new link asks for the proxy settings first.
    const Json::Value ask = service_.Expect("get_proxy_settings");
    ASSERT_TRUE(ask.isObject());
    Reply(ask, ParseJson(R"({"settings": {"enabled": true, "type": "http", "host": "proxy.test", "port": 3128}})"));
  }
  void TearDown() override {
    controller_->Stop();
    controller_.reset();
  }

  void Reply(const Json::Value& request, Json::Value answer, const std::string& error = "OK") {
    answer["cmd"] = request["cmd"];
    answer["tag"] = request["tag"];
    answer["err"] = error;
    service_.Send(answer);
  }

  bool WaitForState(LinkState state, std::chrono::milliseconds timeout = 10s) {
    return velmora::test::WaitUntil([&] { return controller_->GetLinkState() == state; }, timeout);
  }

  // The model hears of a new link state after the controller has it.
  bool WaitForPipe(const std::string& status) {
    return velmora::test::WaitUntil([&] { return model_->GetStatusJson()["pipe"].asString() == status; }, 10s);
  }

  // Events read so far, by name.
  Json::Value TakeEvents() {
    const std::string text = controller_->GetEvents(-1);
    return text.empty() ? Json::Value(Json::arrayValue) : ParseJson(text);
  }

  velmora::test::ScopedMachineRoot machine_;
  Testing::ScriptedService service_;
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller_;
};

TEST_F(ServiceLinkTest, ConnectsAsksForProxySettingsAndAnswersEveryNotification) {
  EXPECT_EQ(controller_->GetLinkState(), EPS_connected);
  Json::Value proxy;
  ASSERT_TRUE(controller_->GetProxySettings(proxy, 5000));
  EXPECT_EQ(proxy["proxy_settings"]["proxy_host"].asString(), "proxy.test");
  EXPECT_EQ(proxy["proxy_settings"]["proxy_port"].asString(), "3128");
  EXPECT_EQ(proxy["proxy_settings"]["enabled"].asString(), "true");

  // Each notification, known or not, is answered "OK" under its own tag.
  for (const char* cmd : {"banner", "required_software_upgrade", "service_status", "connection_status", "chat_msg",
                          "chat_status", "request_login", "x"}) {
    SCOPED_TRACE(cmd);
    Json::Value notification(Json::objectValue);
    notification["cmd"] = cmd;
    notification["tag"] = std::string("n-") + cmd;
    service_.Send(notification);
    const Json::Value reply = service_.Expect(cmd);
    EXPECT_EQ(JSON::MemberText(reply, "tag"), std::string("n-") + cmd);
    EXPECT_EQ(JSON::MemberText(reply, "err"), "OK");
  }
  EXPECT_EQ(controller_->GetLinkState(), EPS_connected);
}

// Messages of shapes the service never sends: each is dropped or answered
// without harm, and the link stays up and keeps working.
TEST_F(ServiceLinkTest, TheLinksLinesAreLoggedWholeAtTheirLevels) {
  const struct {
    const char* text;
    int level;
  } kLines[] = {
      {"Connected to Daemon. Creating SSL Transport...", Core::Logging::kInfo},
      {"pipe is connected, start reading", Core::Logging::kInfo},
      {"Created SSL Transport to Daemon.", Core::Logging::kDebug},
  };
  for (const auto& line : kLines) {
    SCOPED_TRACE(line.text);
    EXPECT_EQ(LevelOfLine(line.text), line.level);
  }
}

TEST_F(ServiceLinkTest, IllTypedMessagesAreDroppedAndTheLinkLives) {
  auto& log = velmora::test::LogCapture::Get();
  const char* const kCases[] = {
      // A device that is text: the node tree cannot be read; dropped.
      R"({"cmd": "notify_list_devs", "tag": "h1", "nid": "R", "devs": {"d1": "text"}})",
      // A "status" that is no object: both driver flags read false.
      R"({"cmd": "service_status", "tag": "h2", "status": "text"})",
      // A "cmd" that is an object: no handler of that name; default reply.
      R"({"cmd": {"x": 1}, "tag": "h3"})",
      // An answer for no pending tag: ignored.
      R"({"cmd": "y", "tag": "h4", "err": "OK"})",
      // A tag that is a number: read as its text.
      R"({"cmd": "banner", "tag": 5, "x_banners": [1, 2]})",
      // Connection status with members of the wrong types.
      R"({"cmd": "connection_status", "tag": "h6", "stats": "none", "status": 7})",
  };
  for (const char* message : kCases) service_.Send(ParseJson(message));
  // A well-formed notification after them is handled in order.
  service_.Send(ParseJson(R"({"cmd": "x", "tag": "probe"})"));
  while (true) {
    const Json::Value reply = service_.Expect("x");
    ASSERT_TRUE(reply.isObject()) << "the probe was not answered";
    if (JSON::MemberText(reply, "tag") == "probe") break;
  }
  EXPECT_EQ(controller_->GetLinkState(), EPS_connected);
  const Json::Value status = model_->GetStatusJson();
  EXPECT_EQ(status["usb_driver"].asString(), "error");
  EXPECT_TRUE(log.Contains("", "dropped an ill-typed notification 'notify_list_devs'"));
}

// What a device connection records and what it sends: serial ports are not
// compressed unless asked, and the aliases go out by their methods' names.
TEST_F(ServiceLinkTest, ConnectDeviceCompressionAsRecordedAndAsSent) {
  const std::string fallback = model_->GetDefaultCompress();
  ASSERT_NE(fallback, "no") << "the default must differ from what serial ports get";
  const struct {
    const char* device;
    const char* options;
    std::string recorded;
    std::string sent;
  } kCases[] = {
      {"COM/3", "null", "no", "no"},
      {"COM/3", "{}", "no", "no"},
      {"COM/3", R"({"compress": "bestsize"})", "bestsize", "zlib"},
      {"d1", "null", fallback, NormalizeCompressionName(fallback)},
      {"d1", R"({"compress": "bestspeed"})", "bestspeed", "lz4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.options);
    const int32_t request = controller_->ConnectDeviceAsync("R", c.device, ParseJson(c.options), -1);
    ASSERT_GT(request, 0);
    const Json::Value sent = service_.Expect("connect_remote_dev");
    EXPECT_EQ(JSON::MemberText(sent, "zip"), c.sent);
    EXPECT_EQ(controller_->TakeRequestRecord(request)["parameters"]["compress"].asString(), c.recorded);
  }
}

// A notification that its handler cannot read is answered all the same,
// before it is dropped: the service waits for every answer.
TEST_F(ServiceLinkTest, IllTypedNotificationsAreAnsweredBeforeTheyAreDropped) {
  auto& log = velmora::test::LogCapture::Get();
  const struct {
    const char* cmd;
    const char* message;
  } kCases[] = {
      // A remote node whose device is text.
      {"notify_list_devs", R"({"cmd": "notify_list_devs", "tag": "t1", "nid": "R", "devs": {"d1": "text"}})"},
      // A USB class that is text.
      {"notify_list_devs",
       R"({"cmd": "notify_list_devs", "tag": "t2", "nid": "R", "devs": {"d1": {"info": {"usb": {"cls": ["a", 1, 2]}}}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const size_t dropped_before = log.Count(std::string("dropped an ill-typed notification '") + c.cmd + "'");
    const Json::Value message = ParseJson(c.message);
    service_.Send(message);
    const Json::Value reply = service_.Expect(c.cmd);
    ASSERT_TRUE(reply.isObject()) << "no answer";
    EXPECT_EQ(reply["tag"], message["tag"]);
    EXPECT_EQ(JSON::MemberText(reply, "err"), "OK");
    EXPECT_TRUE(log.WaitForCount(std::string("dropped an ill-typed notification '") + c.cmd + "'", dropped_before + 1,
                                 10s))
        << "the handler read it after all";
  }
  EXPECT_EQ(controller_->GetLinkState(), EPS_connected);
}

TEST_F(ServiceLinkTest, TruncatedFrameEndsTheLinkWhichIsRestoredAndEndsPendingRequests) {
  // A request that waits while the link goes.
  service_.Send(ParseJson(R"({"cmd": "node_info", "tag": "i1", "nid": "L1", "name": "here", "email": "me@test"})"));
  ASSERT_TRUE(service_.Expect("get_local_list_dev").isObject());
  const int32_t request = controller_->ForgetConnectionAsync("R", "d1", -1);
  ASSERT_GT(request, 0);
  ASSERT_TRUE(service_.Expect("forget_connection").isObject());

  // A frame header that promises 100 bytes, ten of them, then the end.
  std::string frame("\x64\x00\x00\x00", 4);
  frame += "\x01{\"cmd\": \"";
  service_.SendRaw(frame);
  service_.AcceptInBackground();  // ends the current connection
  // The client notices the broken link and connects again.
  ASSERT_TRUE(service_.Accepted());
  const Json::Value ask = service_.Expect("get_proxy_settings");
  ASSERT_TRUE(ask.isObject());
  // The device list asked on the lost link ends as missed traffic: the new
  // link shows the service silent until it answers something.
  EXPECT_TRUE(WaitForState(EPS_connected_but_dont_talking));
  Reply(ask, ParseJson("{}"));
  EXPECT_TRUE(WaitForState(EPS_connected));
  // The request sent on the lost link ended as timed out.
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return !controller_->IsRequestPending(request); }, 10s));
  const Json::Value events = TakeEvents();
  bool timed_out = false;
  for (const Json::Value& event : events) {
    if (event["event"] == "command_result" && event["id_cmd"].asInt() == request) {
      timed_out = event["status"] == "timeout";
      EXPECT_EQ(event["parameters"]["command"].asString(), "ForgetConnection");
    }
  }
  EXPECT_TRUE(timed_out) << Core::JsonText::WriteCompact(events);
}

// The link's timer against a clock the test moves: while no service
// answers, a check every 600 ms.
TEST(LinkTimerTest, ChecksEvery600MillisecondsWhileTheServiceIsDown) {
  velmora::test::ScopedMachineRoot machine;
  auto& log = velmora::test::LogCapture::Get();
  Core::Config::SetUtf8("gui_port", std::to_string(Net::Testing::FreeLoopbackPort()));
  auto clock = std::make_shared<velmora::test::ManualClock>();
  auto model = std::make_shared<CDllModel>();
  auto controller = std::make_shared<CDllController>();
  controller->SetClock(clock);
  controller->SetModel(model);
  controller->Start();  // the first check, at 0 ms
  const char kCheck[] = "No connection to service(daemon).";
  size_t checks = log.Count(kCheck);
  std::vector<int> checked_at;
  for (int now = 200; now <= 2400; now += 200) {
    clock->Advance(200);
    const size_t count = log.Count(kCheck);
    if (count != checks) checked_at.push_back(now);
    checks = count;
  }
  controller->Stop();
  EXPECT_EQ(checked_at, (std::vector<int>{200, 800, 1400, 2000}));
}

TEST_F(ServiceLinkTest, LostServiceMovesToDisconnectedThenStillDisconnected) {
  // The service goes and its port with it.
  Core::Config::SetUtf8("gui_port", std::to_string(Net::Testing::FreeLoopbackPort()));
  service_.Drop();
  EXPECT_TRUE(WaitForState(EPS_still_disconnected));
  EXPECT_TRUE(WaitForPipe("disconnected")) << model_->GetStatusJson()["pipe"].asString();
  EXPECT_TRUE(velmora::test::LogCapture::Get().Contains("", "EPS_connected -> EPS_disconnected"));
  EXPECT_TRUE(velmora::test::LogCapture::Get().Contains("", "EPS_disconnected -> EPS_still_disconnected"));
  // The service comes back.
  service_.AcceptInBackground();
  Core::Config::SetUtf8("gui_port", std::to_string(service_.port()));
  ASSERT_TRUE(service_.Accepted());
  EXPECT_TRUE(WaitForState(EPS_connected));
  EXPECT_TRUE(WaitForPipe("connected")) << model_->GetStatusJson()["pipe"].asString();
}

TEST_F(ServiceLinkTest, SilentServiceShowsBrokenUntilItAnswersAgain) {
  service_.Send(ParseJson(R"({"cmd": "node_info", "tag": "i1", "nid": "L1", "name": "here"})"));
  // The device list the client asks for is never answered.
  ASSERT_TRUE(service_.Expect("get_local_list_dev").isObject());
  ASSERT_TRUE(WaitForState(EPS_connected_but_dont_talking, 15s));
  EXPECT_TRUE(WaitForPipe("broken")) << model_->GetStatusJson()["pipe"].asString();
  // Notifications alone do not mend it: an answer must come.
  service_.Send(ParseJson(R"({"cmd": "notify_list_devs", "tag": "n1", "nid": "L1", "eip": true})"));
  const Json::Value again = service_.Expect("get_local_list_dev");
  ASSERT_TRUE(again.isObject());
  EXPECT_EQ(controller_->GetLinkState(), EPS_connected_but_dont_talking);
  Reply(again, ParseJson(R"({"nid": "L1", "name": "here", "devs": {"d1": {"st": "onl"}}})"));
  EXPECT_TRUE(WaitForState(EPS_connected));
  EXPECT_TRUE(WaitForPipe("connected")) << model_->GetStatusJson()["pipe"].asString();
  std::string ids;
  EXPECT_EQ(model_->GetLocalDeviceIds(&ids), 1);
  EXPECT_EQ(ids, R"(["d1"])");
}

// Before the service is up: who listens on its port decides whether the
// client says anything at all.
class ServiceOwnerTest : public ::testing::Test {
 protected:
  static constexpr char kRefused[] = "runs as another user than the service";

  void SetUp() override { refused_before_ = velmora::test::LogCapture::Get().Count(kRefused); }
  void TearDown() override {
    if (controller_) controller_->Stop();
  }

  void StartClient(uint16_t port) {
    Core::Config::SetUtf8("gui_port", std::to_string(port));
    controller_ = std::make_shared<CDllController>();
    controller_->SetModel(model_);
    controller_->EnableEventCallback(true);
    controller_->Start();
  }
  // Refused links since the test began.
  bool WaitForRefusals(size_t count) {
    return velmora::test::LogCapture::Get().WaitForCount(kRefused, refused_before_ + count, 10s);
  }
  std::string Pipe() const { return model_->GetStatusJson()["pipe"].asString(); }
  // The service's own listener comes: the client takes it.
  void ExpectLinkTo(Testing::ScriptedService& service) {
    service.AcceptInBackground();
    ASSERT_TRUE(service.Accepted());
    EXPECT_TRUE(service.Expect("get_proxy_settings").isObject());
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return controller_->GetLinkState() == EPS_connected; }, 10s));
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return Pipe() == "connected"; }, 10s)) << Pipe();
  }

  velmora::test::ScopedMachineRoot machine_;
  size_t refused_before_ = 0;
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller_;
};

TEST_F(ServiceOwnerTest, AnotherUsersListenerHearsNothingAndTheServiceIsTakenOnceBack) {
  platform::tcptable::testing::OtherUserListener other;
  std::string why;
  if (!other.Start(0, why)) GTEST_SKIP() << why;
  StartClient(other.port());
  // The check inside Start and the next one on the link's loop.
  ASSERT_TRUE(WaitForRefusals(2));
  EXPECT_FALSE(controller_->IsConnected());
  EXPECT_EQ(controller_->GetLinkState(), EPS_still_not_connected);
  EXPECT_EQ(Pipe(), "disconnected") << "the client shows no service";
  const auto seen = other.Stop();
  EXPECT_GE(seen.connections, 1u);
  EXPECT_EQ(seen.bytes, 0u) << "no proxy password, no sign-in, not even a TLS greeting";

  Testing::ScriptedService service(other.port());
  ASSERT_NE(service.port(), 0);
  ExpectLinkTo(service);
}

// Without privileges: this user's own listener is not the service once the
// service's record names another account.
TEST_F(ServiceOwnerTest, AListenerOfAnotherAccountThanTheRecordsIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody || nobody->pw_uid == geteuid()) GTEST_SKIP() << "no user \"nobody\" besides this one";
  platform::service::ServiceConfig record{u"velmora", u"Velmora", u"velmora.exe"};
  record.account = u"nobody";
  ASSERT_EQ(platform::service::InstallService(record), 0u);
  Testing::ScriptedService service;
  StartClient(service.port());
  ASSERT_TRUE(WaitForRefusals(2));
  EXPECT_EQ(Pipe(), "disconnected");
  bool logged_as_error = false;
  for (const auto& line : velmora::test::LogCapture::Get().Lines()) {
    if (line.text.find(kRefused) != std::string::npos) logged_as_error = line.level == Core::Logging::kError;
  }
  EXPECT_TRUE(logged_as_error);

  record.account = u"LocalSystem";
  ASSERT_EQ(platform::service::InstallService(record), 0u);
  ExpectLinkTo(service);
}

}  // namespace
}  // namespace tarvo::control
