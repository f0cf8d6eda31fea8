// The proxy settings page against the service program on loopback and a
// real proxy that asks for a user and password (microsocks): the page saves
// a password, shows only a placeholder when it opens again (the service
// never hands the password out), saves again without one and the proxy
// still lets the service's connector through; another user drops the
// password.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Net/SSLContext.h"
#include "common/Net/connect/ProxyStore.h"
#include "common/Net/connect/TCPConnector.h"
#include "common/Net/connect/testing/ConnectorRun.h"
#include "common/Net/connect/testing/Daemon.h"
#include "common/Net/connect/testing/ProxyPeers.h"
#include "common/Net/connect/testing/TLSEchoServer.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "daemon/win/testing/ChildProcess.h"
#include "gui/windows/common/Facade.h"
#include "gui/windows/common/ProxySettings.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/login/ProxySettingsPage.h"
#include "gui/windows/login/testing/PageHost.h"
#include "gui/windows/utils/JsonText.h"
#include "platform/text/Unicode.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tarvo::Testing::ChildProcess;
using tarvo::control::ProxySettings;
namespace net_testing = tarvo::Net::Testing;

class ProxyPageRoundTripTest : public login_testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    tarvo::SSL::Initialize();
    tarvo::Core::Config::SetUtf8("gui_port", std::to_string(net_testing::FreeLoopbackPort()));
    ASSERT_TRUE(ca_.ok());
    std::filesystem::create_directories(machine_.path() + "/ssl");
    std::filesystem::copy_file(ca_.root_path(), machine_.path() + "/ssl/root.pem");
  }
  void TearDown() override {
    TA_Finalize();
    PageTest::TearDown();
  }

  // What the page flow does with the page's OK: the record made of the
  // eight keys, sent through the service link; the command's outcome.
  std::string Save() {
    sink_.events.clear();
    page_.OnSave();
    EXPECT_EQ(sink_.events.size(), 1u);
    const tarvo::CVariantsMap& p = *sink_.events.at(0).params;
    const auto record = ProxySettings::Create(
        p.GetBool("proxy_settings", false), p.GetStdString("proxy_type", ""), p.GetStdString("proxy_server", ""),
        p.GetStdString("proxy_port", ""), p.GetStdString("proxy_dns", ""), p.GetBool("proxy_auth", false),
        p.GetStdString("proxy_user", ""), p.GetStdString("proxy_passwd", ""));
    VARIANT json{};
    JsonToVariant(ProxySettings::ToJson(*record), json);
    const int32_t request = TA_SetProxySettingsAsync(json, -1);
    EXPECT_GT(request, 0);
    Json::Value result;
    velmora::test::WaitUntil(
        [&] {
          VARIANT out{};
          if (!TA_GetEvents(-1, &out)) return false;
          Json::Value events;
          JsonFromVariant(out, events);
          for (const Json::Value& event : events) {
            if (event["event"] == "command_result" && event["id_cmd"].asInt() == request) result = event;
          }
          return !result.isNull();
        },
        30s);
    return result["result"]["error"].asString();
  }
  // Opens the page again: it reads the service link's settings.
  void Reopen() {
    page_.Hide();
    page_.Show();
    Settle();
  }
  std::string StoredPassword() { return tarvo::ProxyStore::TextOf(tarvo::ProxyStore::Load()["auth"]["passwd"]); }
  // Through the proxy as every connector of the service goes, with the
  // stored settings, to a TLS echo server.
  bool ConnectorGetsThrough(const net_testing::TLSEchoServer& echo) {
    const auto result = net_testing::RunConnector(
        tarvo::Net::TCPConnector::Create(tarvo::Net::TCPConnector::kProxyWhenEnabled),
        {{"127.0.0.1", std::to_string(echo.port())}}, 60000);
    return result.completed && result.socket >= 0 && net_testing::EchoOverTLS(result.socket, "ping") == "ping";
  }

  velmora::test::ScopedMachineRoot machine_;
  net_testing::TestCA ca_;
  CProxySettingsPage page_;
};

TEST_F(ProxyPageRoundTripTest, AStoredPasswordStaysInTheServiceAndKeepsWorking) {
  if (!net_testing::HasProgram(net_testing::kMicrosocks)) GTEST_SKIP() << "microsocks is not installed";
  velmora::test::TempFolder folder("velmora-proxy-page");
  net_testing::RunningProxy proxy;
  proxy.port = net_testing::FreeLoopbackPort();
  net_testing::kStartMicrosocks(folder, proxy);
  ASSERT_TRUE(proxy.failure.empty()) << proxy.failure;
  ASSERT_TRUE(net_testing::WaitForListener(proxy.port));
  net_testing::TLSEchoServer echo;

  ChildProcess service(VELMORA_PROGRAM, {"console"});
  // On whichever port it took: the one given may be taken before the service
  // binds it, and the service then publishes another where the library looks.
  ASSERT_TRUE(service.WaitForOutput("Control::Host successfully launched at 127.0.0.1:", 30s)) << service.output();
  TA_Initialize();
  ASSERT_EQ(TA_EnableEventCallback(1), 1);
  Host(page_, 362, 486);

  // Set with a password typed into the page.
  page_.UseProxyBox().SetChecked(true);
  page_.AuthBox().SetChecked(true);
  page_.UpdateEnables();
  page_.ServerPane().Radio(2).SetChecked(true);
  page_.ServerPane().Radio(0).SetChecked(false);
  page_.ServerPane().HostEdit().SetText(u"127.0.0.1");
  page_.ServerPane().PortEdit().SetText(platform::text::Utf8ToUtf16(std::to_string(proxy.port)));
  page_.UpdateEnables();
  page_.AuthPane().UserEdit().SetText(platform::text::Utf8ToUtf16(proxy.user));
  page_.AuthPane().PasswordEdit().SetText(platform::text::Utf8ToUtf16(proxy.password));
  ASSERT_EQ(Save(), "OK");
  EXPECT_EQ(StoredPassword(), proxy.password);
  EXPECT_TRUE(ConnectorGetsThrough(echo)) << "the proxy takes the stored user and password";

  // Open the page again: the placeholder, never the password.
  Reopen();
  VARIANT raw{};
  ASSERT_NE(TA_GetProxySettings(&raw, -1), 0);
  Json::Value link;
  JsonFromVariant(raw, link);
  EXPECT_EQ(link["proxy_auth"]["proxy_passwd"], "") << tarvo::Core::JsonText::WriteCompact(link);
  EXPECT_EQ(link["proxy_auth"]["proxy_passwd_stored"], "true");
  EXPECT_EQ(page_.AuthPane().PasswordEdit().GetText(), u"");
  EXPECT_EQ(page_.AuthPane().PasswordEdit().Inner().GetCueBanner(), TranslateId(IDSP_PROXY_PASSWORD_STORED));
  EXPECT_EQ(page_.AuthPane().GetUser(), proxy.user);
  EXPECT_EQ(page_.ServerPane().GetProxyType(), "socks5");
  Screenshot("proxy-round-trip-reopened");

  // Save unchanged: the service keeps the password and the proxy still
  // lets the connector through.
  ASSERT_EQ(Save(), "OK");
  EXPECT_EQ(sink_.events.at(0).params->GetStdString("proxy_passwd", "?"), "") << "nothing typed, nothing sent";
  EXPECT_EQ(StoredPassword(), proxy.password);
  EXPECT_TRUE(ConnectorGetsThrough(echo)) << "the kept password still authenticates";
  Reopen();
  EXPECT_EQ(page_.AuthPane().PasswordEdit().Inner().GetCueBanner(), TranslateId(IDSP_PROXY_PASSWORD_STORED));

  // Another user without a password: the old password is not carried over.
  page_.AuthPane().UserEdit().SetText(u"someone-else");
  ASSERT_EQ(Save(), "OK");
  EXPECT_EQ(StoredPassword(), "");
  EXPECT_FALSE(ConnectorGetsThrough(echo)) << "the proxy refuses the new user without a password";
  Reopen();
  EXPECT_EQ(page_.AuthPane().PasswordEdit().Inner().GetCueBanner(), TranslateId(IDSP_HINT_PASSWORD));
  EXPECT_EQ(page_.AuthPane().GetUser(), "someone-else");
}

}  // namespace
