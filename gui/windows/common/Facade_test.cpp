// The flat functions against a scripted service: their checks, what they
// forward, and the ASCII JSON they hand back.
#include <gtest/gtest.h>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/common/Facade.h"
#include "gui/windows/common/testing/ScriptedService.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace tarvo::control {
namespace {

using namespace std::chrono_literals;
using platform::oleaut::MakeBstr;

VARIANT Text(const std::u16string& text) { return MakeBstr(text); }
// Narrows UTF-8 decoding to what the table needs, so byte limits can be tested with letters that
// take two bytes in UTF-8 but one UTF-16 unit.
VARIANT Text(const std::string& utf8) {
  std::u16string wide;
  for (size_t i = 0; i < utf8.size(); ++i) {
    // The tests pass ASCII and the two bytes of U+00E4.
    if (static_cast<unsigned char>(utf8[i]) == 0xC3) {
      // The trailing byte gives the low six bits: 0xA4 & 0x3F is 0x24, and 0xC0 | 0x24 is 0xE4.
      // The ++i consumes that byte, so the loop does not see it again as a letter of its own.
      wide += static_cast<char16_t>(0xC0 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      wide += static_cast<char16_t>(utf8[i]);
    }
  }
  return MakeBstr(wide);
}

// The count is in pieces, not bytes: 128 pieces of a two-byte letter make 256 bytes.
std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  while (count--) text += piece;
  return text;
}

// Each test gets a fresh link to its own scripted service. TearDown finalizes the facade while
// both members still exist, and machine_, declared first, is built before service_ and destroyed
// after it.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port must be configured before the first flat call, because that call starts the link
    // and needs to know where the service listens.
    Core::Config::SetUtf8("gui_port", std::to_string(service_.port()));
    TA_Initialize();
    // Accepting runs in the background because the call that makes the client connect is made from
    // this same thread just below.
    service_.AcceptInBackground();
    // The desktop client's own order: the link starts in the first call.
    ASSERT_EQ(TA_EnableEventCallback(1), 1);
    ASSERT_TRUE(service_.Accepted());
    ASSERT_TRUE(service_.Expect("get_proxy_settings").isObject());
    Json::Value info;
    // This makes L1 the client's own node id. The tests rely on it: "local" and "L1" both mean
    // this computer, while "R9" is some other node.
    JSON::Parse(R"({"cmd": "node_info", "tag": "i", "nid": "L1", "name": "here", "email": "me@test"})", info);
    service_.Send(info);
    // Waiting for this request puts the test body after the node_info exchange, so checks for the
    // own node already have an id to compare with.
    ASSERT_TRUE(service_.Expect("get_local_list_dev").isObject());
  }
  void TearDown() override { TA_Finalize(); }

  velmora::test::ScopedMachineRoot machine_;
  Testing::ScriptedService service_;
};

// Runs each call against one row of expectations. The address rows pin the limit from both sides:
// 250 letters plus the five of "@t.io" give 255 bytes and pass, 251 give 256 and are refused. 128
// two-byte letters are also 256 bytes and are refused, though they are just 128 UTF-16 units, so
// the limit counts UTF-8 bytes.
TEST_F(FacadeTest, ChecksRefuseOrForward) {
  auto& log = velmora::test::LogCapture::Get();
  const std::string ae = "\xC3\xA4";
  struct Case {
    const char* what;
    // A std::function rather than a plain function pointer, since one row's lambda captures the
    // local text ae, which a pointer could not hold.
    std::function<int32_t()> call;
    const char* sent;       // the command the service receives; nullptr: refused
    // A nullptr here means the log is not looked at for this row, not that it must stay empty.
    const char* log_line;   // the refusal's line, if any
  } const kCases[] = {
      {"invite, 255-byte address",
       [] { return TA_MakeInviteAsync(Text(u"local"), Text(u"USB/1"), Text(Repeat("a", 250) + "@t.io"), -1); },
       "invite_add", nullptr},
      {"invite, 256-byte address",
       [] { return TA_MakeInviteAsync(Text(u"local"), Text(u"USB/1"), Text(Repeat("a", 251) + "@t.io"), -1); },
       nullptr, "error: email is too long."},
      {"invite, 128 two-byte letters",
       [&] { return TA_MakeInviteAsync(Text(u"local"), Text(u"USB/1"), Text(Repeat(ae, 128)), -1); }, nullptr,
       "error: email is too long."},
      {"invite, empty address", [] { return TA_MakeInviteAsync(Text(u"local"), Text(u"USB/1"), Text(u""), -1); },
       nullptr, "empty email"},
      {"lock, local", [] { return TA_LockDeviceAsync(Text(u"local"), Text(u"USB/1"), 1, 0, -1); },
       "set_access_device", nullptr},
      {"lock, own id", [] { return TA_LockDeviceAsync(Text(u"L1"), Text(u"USB/1"), 1, 1, -1); }, "set_access_device",
       nullptr},
      {"lock, other node", [] { return TA_LockDeviceAsync(Text(u"R9"), Text(u"USB/1"), 1, 0, -1); }, nullptr,
       "error: attempt to lock/unlock device for non-local device"},
      {"port name, local", [] { return TA_SetComportNameAsync(Text(u"local"), Text(u"COM/COM3"), Text(u"A"), -1); },
       nullptr, "error: attempt to set_comport_name for local device"},
      {"port name, remote", [] { return TA_SetComportNameAsync(Text(u"R9"), Text(u"COM/COM3"), Text(u"A_1"), -1); },
       "set_comport_name", nullptr},
      {"port name, blank", [] { return TA_SetComportNameAsync(Text(u"R9"), Text(u"COM/COM3"), Text(u"a b"), -1); },
       nullptr, "error: attempt to set_comport_name to invalid name"},
      {"port name, empty", [] { return TA_SetComportNameAsync(Text(u"R9"), Text(u"COM/COM3"), Text(u""), -1); },
       "set_comport_name", nullptr},
      {"connect, no options", [] { return TA_ConnectDeviceAsync(Text(u"R9"), Text(u"USB/1"), Text(u""), -1); },
       "connect_remote_dev", nullptr},
      {"connect, options not JSON", [] { return TA_ConnectDeviceAsync(Text(u"R9"), Text(u"USB/1"), Text(u"{"), -1); },
       nullptr, nullptr},
      {"computer name, too long",
       [] { return TA_SetComputerNameAsync(Text(u"local"), Text(Repeat("n", 256)), -1); }, nullptr,
       "error: new computer name is too long."},
      {"description, remote node",
       [] { return TA_SetDeviceDescriptionAsync(Text(u"R9"), Text(u"USB/1"), Text(u"d"), -1); }, nullptr,
       "error: attempt to change device description for non-local device"},
      {"proxy, not JSON", [] { return TA_SetProxySettingsAsync(Text(u""), -1); }, nullptr, nullptr},
      {"an integer where text is read", [] { return TA_DelInviteAsync(platform::oleaut::MakeI4(42), -1); },
       "invite_del", nullptr},
  };
  for (const Case& c : kCases) {
    // All rows share the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    // The log capture is shared by all rows. Two neighbouring rows expect the same "email is too
    // long" line, and without clearing, the first row's line would satisfy the second.
    log.Clear();
    const int32_t id = c.call();
    if (c.sent) {
      EXPECT_GT(id, 0);
      // A positive id only shows that the call was accepted; taking the command from the service
      // shows that it was really sent.
      const Json::Value request = service_.Expect(c.sent);
      EXPECT_TRUE(request.isObject());
    } else {
      EXPECT_EQ(id, 0);
    }
    if (c.log_line) {
      EXPECT_TRUE(log.Contains("", c.log_line));
    }
  }
}

TEST_F(FacadeTest, EventsComeAsAsciiJsonAndReplaceTheOutVariant) {
  VARIANT out = MakeBstr(u"old");
  // Read whatever waits from the start first.
  velmora::test::WaitUntil([&] { return TA_GetEvents(-1, &out) == 1; }, 5s);
  // A return of 1 means events were handed over, so this empties the queue. A leftover event from
  // the start would turn the 0 expected below into a 1.
  while (TA_GetEvents(-1, &out) == 1) {
  }
  // The draining calls overwrote the marker text, so it is set again to show that a call without
  // events leaves the VARIANT as it was.
  out = MakeBstr(u"old");
  EXPECT_EQ(TA_GetEvents(-1, &out), 0);
  EXPECT_EQ(out.bstrVal, u"old");

  Json::Value chat;
  JSON::Parse(R"({"cmd": "chat_msg", "tag": "c", "nid": "R9", "text": "Ger\u00e4t \ud83d\ude42"})", chat);
  service_.Send(chat);
  // The condition itself fetches the events, so the poll that succeeds is also the one that fills
  // out.
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return TA_GetEvents(-1, &out) == 1; }, 5s));
  EXPECT_EQ(out.vt, platform::oleaut::VT_BSTR);
  const std::u16string& text = out.bstrVal;
  for (char16_t unit : text) ASSERT_LT(unit, 0x80);
  // The doubled backslashes look for the escapes as plain ASCII text, with upper-case hex digits,
  // one escape per UTF-16 unit.
  EXPECT_NE(text.find(u"Ger\\u00E4t \\uD83D\\uDE42"), std::u16string::npos);
  // The service's "cmd": "chat_msg" must come out renamed as "event":"chat_message". The search
  // text has no blank after the colon, so it also depends on compact JSON.
  EXPECT_EQ(text.find(u"\"cmd\""), std::u16string::npos);
  EXPECT_NE(text.find(u"\"event\":\"chat_message\""), std::u16string::npos);
}

// Secrets reach the service but never the log: the proxy password sent, and
// the members of a message the client drops.
TEST_F(FacadeTest, SecretsAreMaskedInTheLog) {
  auto& log = velmora::test::LogCapture::Get();
  log.Clear();
  ASSERT_GT(TA_SetProxySettingsAsync(
                Text(u"{\"proxy_settings\": {\"enabled\": \"true\", \"proxy_type\": \"http\", "
                     u"\"proxy_host\": \"h\", \"proxy_port\": \"1\"}, \"proxy_auth\": {\"enabled\": "
                     u"\"true\", \"proxy_user\": \"u\", \"proxy_passwd\": \"s3cret-proxy\"}}"),
                -1),
            0);
  const Json::Value sent = service_.Expect("set_proxy_settings");
  // Proves that the password travels unmasked to the service, so its absence from the log cannot
  // come from its having been lost on the way.
  EXPECT_EQ(sent["auth"]["passwd"].asString(), "s3cret-proxy");
  Json::Value dropped;
  // "devs" is given an object here, which gets the whole message dropped and so exercises the log
  // line written for dropped messages.
  JSON::Parse(R"({"cmd": "notify_list_devs", "tag": "d", "nid": "R", "password": "s3cret-member", "devs": {"x": 1}})",
              dropped);
  service_.Send(dropped);
  // The message is handled on the client's side some time after Send. Scanning the log before this
  // line appears could pass simply because nothing had been written yet.
  ASSERT_TRUE(log.WaitForLine("", "dropped an ill-typed notification", 5s));
  for (const auto& line : log.Lines()) {
    // Both secret texts begin with the same six characters, so one search covers the sent password
    // and the dropped member.
    EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace tarvo::control
