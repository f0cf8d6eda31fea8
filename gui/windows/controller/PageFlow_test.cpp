/*
 * Drives the page logic through a rig of fakes and checks which page and mode the main and login
 * containers end up with. Tests feed it service events, page events and sign-in results, or call
 * the page methods directly, and change the fake model in between. Time comes from a counter in
 * the rig, so waiting periods are tested without sleeping. The death tests at the end are built
 * only when NDEBUG is not defined.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "gui/windows/i18n/StringIds.h"

namespace tarvo::gui::testing {
namespace {

// Starts on the splash page with a clock that moves only when a test changes `now`. The clock
// function reads the field through `this`, so adding to rig.now is seen at the next reading.
struct FlowRig : ControllerRig {
  int64_t now = 1000000;
  FlowRig() {
    main.page = kSplashPage;
    Pages().SetClock([this] { return now; });
  }
  CControllerPages& Pages() { return impl().Pages(); }
  // Delivers a status event as the service would send it, then drains the queue, so the resulting
  // page change is done when this returns.
  void Service(const std::string& pipe) {
    Json::Value event;
    Core::JsonText::Read(R"({"event":"status_changed","status":{"pipe":")" + pipe + R"("}})", event);
    Deliver(event);
    Drain();
  }
  // Changes only the model and notifies nobody. The page follows at the next trigger, such as
  // Service("connected") or OnOnlineChanged().
  void SignedInAndOnline() {
    model.AddLocalNode("L1", "desk");
    model.online = 1;
  }
  void Event(int page, int code, const CVariantsMap* parameters = nullptr) {
    controller->OnPageEvent(page, code, parameters);
  }
};

// The timer finds the splash in mode 0 and no connected pipe, so OnPageEvent sets mode 3 instead
// of choosing a page. The later "connected" event then makes the choice.
TEST(PageFlow, TheSplashWaitsForTheServiceAndThenChooses) {
  FlowRig rig;
  rig.Event(kSplashPage, kEventSplashTimer);
  EXPECT_EQ(rig.main.Mode(), 3);
  rig.SignedInAndOnline();
  rig.Service("connected");
  EXPECT_EQ(rig.main.page, kDevicesPage) << "the splash in mode 3 chooses once the service is there";
  EXPECT_EQ(rig.main.Mode(), 0);
}

TEST(PageFlow, LosingTheServiceCoversThePageAndItsReturnRestoresIt) {
  FlowRig rig;
  rig.main.modes[kSplashPage] = 3;
  rig.SignedInAndOnline();
  rig.Service("connected");
  ASSERT_EQ(rig.main.page, kDevicesPage);
  // A mode that a fresh choice would not give: the first test ends on this page in mode 0. Finding
  // 10 again at the end proves that the saved page was restored.
  rig.main.modes[kDevicesPage] = 10;
  rig.Service("disconnected");
  EXPECT_EQ(rig.main.page, kNoServicePage);
  EXPECT_EQ(rig.Pages().PreNoService().page(), kDevicesPage);
  EXPECT_TRUE(rig.Pages().IsDevicesPageShown()) << "the no-service page covers the devices page";
  EXPECT_EQ(rig.model.resets, 1);
  // A second loss while the no-service page is showing must not save that page over the devices
  // page, or the return would have nowhere useful to go.
  rig.impl().Pages().OnServiceConnected(false);
  EXPECT_EQ(rig.Pages().PreNoService().page(), kDevicesPage) << "shown already: nothing saved again";
  rig.Service("connected");
  EXPECT_EQ(rig.main.page, kDevicesPage);
  EXPECT_EQ(rig.main.Mode(), 10) << "the saved mode comes back without a new choice";
  EXPECT_FALSE(rig.Pages().PreNoService().IsSet());
}

// The same loss is reported twice with only the splash mode changed. Mode 3 already waits for the
// service and stays, while mode 6 gives way to the no-service page.
TEST(PageFlow, TheSplashReactsToALostServiceOnlyInModeSix) {
  FlowRig rig;
  rig.main.modes[kSplashPage] = 3;
  rig.Pages().OnServiceConnected(false);
  EXPECT_EQ(rig.main.page, kSplashPage);
  rig.main.modes[kSplashPage] = 6;
  rig.Pages().OnServiceConnected(false);
  EXPECT_EQ(rig.main.page, kNoServicePage);
}

// Three starting points for a sign-in request. From the devices page only the stub page appears,
// from the splash in mode 3 the main window is also hidden and the dialog opened, and after a
// minimised start the dialog is held back.
TEST(PageFlow, SignInRequests) {
  {
    FlowRig rig;
    rig.main.modes[kSplashPage] = 3;
    rig.SignedInAndOnline();
    rig.Service("connected");
    ASSERT_EQ(rig.main.page, kDevicesPage);
    rig.Pages().OnRequestLogin("");
    EXPECT_EQ(rig.main.page, kLoginStubPage);
    EXPECT_FALSE(rig.shell->login_created) << "the user opens the dialog from the page";
  }
  {
    FlowRig rig;
    rig.Service("connected");
    // Put back by hand, because the connected event may already have moved the splash on.
    rig.main.ShowPageWithMode(kSplashPage, 3);
    rig.Pages().OnRequestLogin("");
    EXPECT_EQ(rig.main.page, kLoginStubPage);
    EXPECT_EQ(rig.shell->calls, (std::vector<std::string>{"HideMainWindow()", "ShowLoginDialog()"}));
    // Cleared so that the check below sees only what the second request does.
    rig.shell->calls.clear();
    rig.Pages().OnRequestLogin("");
    EXPECT_TRUE(rig.shell->calls.empty()) << "a second request only logs";
  }
  {
    FlowRig rig;
    rig.controller->SetStartedMinimized(true);
    rig.Service("connected");
    rig.main.ShowPageWithMode(kSplashPage, 3);
    rig.Pages().OnRequestLogin("");
    EXPECT_EQ(rig.main.page, kLoginStubPage);
    EXPECT_TRUE(rig.shell->calls.empty()) << "a minimised start opens no dialog once";
  }
}

// The sign-in is stamped at 1000000. At 1000010 the splash still covers the offline node, at
// 1000030 the wait is over, and with no time passed at all the offline page is chosen as well. The
// value 30 pins the limit itself as already expired.
TEST(PageFlow, AnOfflineNodeShowsTheSplashForThirtySecondsAfterSignIn) {
  for (const auto& [seconds, page] : std::vector<std::pair<int, int>>{{10, kSplashPage}, {30, kOfflinePage}, {0, kOfflinePage}}) {
    SCOPED_TRACE(seconds);
    FlowRig rig;
    rig.Service("connected");
    Json::Value ok;
    ok["error"] = "OK";
    rig.Pages().OnHttpsResult_Dll_LoginNode_Uni_GT("finished", ok, false);
    EXPECT_EQ(rig.main.Mode(), 4);
    rig.model.AddLocalNode("L1", "desk");
    rig.model.online = 0;
    rig.now += seconds;
    rig.Pages().ChoosePage();
    EXPECT_EQ(rig.main.page, page);
  }
}

// The same online change is reported on several pages. The activity and proxy pages keep their
// place, while the devices page is covered by the offline page and comes back once the node is
// online.
TEST(PageFlow, OnlineChangesByWorkingMode) {
  FlowRig rig;
  rig.SignedInAndOnline();
  rig.Service("connected");
  rig.main.page = kActivityPage;
  rig.model.online = 0;
  rig.Pages().OnOnlineChanged();
  EXPECT_EQ(rig.main.page, kActivityPage) << "working mode 1 ignores the change";
  rig.main.page = kProxySettingsPage;
  rig.Pages().OnOnlineChanged();
  EXPECT_EQ(rig.main.page, kProxySettingsPage);
  // Moves on to a page that does react; the model is still offline from above.
  rig.main.ShowPageWithMode(kDevicesPage, 0);
  rig.Pages().OnOnlineChanged();
  EXPECT_EQ(rig.main.page, kOfflinePage);
  rig.model.online = 1;
  rig.Pages().OnOnlineChanged();
  EXPECT_EQ(rig.main.page, kDevicesPage) << "the page behind the offline page comes back";
}

// Logout() only sends the command, so the test plays the service's answer and drains the queue
// before it looks at the page. The splash must be in mode 0, where a sign-in request leaves it
// alone, unlike mode 3 in SignInRequests.
TEST(PageFlow, SignOutReturnsToTheFirstSplash) {
  FlowRig rig;
  rig.SignedInAndOnline();
  rig.Service("connected");
  rig.Pages().Logout();
  EXPECT_EQ(rig.facade->Calls().back(), "LogoutComputer(L1)");
  Json::Value parameters;
  parameters["id_comp"] = "L1";
  Json::Value ok;
  ok["error"] = "OK";
  rig.Deliver(ControllerRig::Result(1, "LogoutComputer", "finished", ok, parameters));
  rig.Drain();
  EXPECT_EQ(rig.main.page, kSplashPage);
  EXPECT_EQ(rig.main.Mode(), 0);
  EXPECT_EQ(rig.model.logout_resets, 1);
  rig.Pages().OnRequestLogin("");
  EXPECT_EQ(rig.main.page, kSplashPage) << "mode 0 is left to the splash timer";
}

// One row of the error table: the error text in the result, the kind of sign-in, and what the
// login container must show afterwards. When `shown` is -1 another page opens instead, and
// page_mode is not checked.
struct SignInCase {
  const char* error;
  bool by_email;
  int shown;  // text id shown on the login container, -1 none
  int page_mode;
};

TEST(PageFlow, SignInErrorsAsTheirTable) {
  const SignInCase cases[] = {
      {"NODE_EXISTS", true, IDS_LOGIN_ERR_NODE_EXST, 0},
      {"NOT_REGISTERED", true, IDS_UNKNOWN_USER_SITE, 0},
      {"WRONG_PASSWORD", true, IDS_WRONG_PASSWORD, 2},
      {"PERMISSION_DENIED", true, IDS_LOGIN_FAILED, 0},
      {"bad_certificate", true, IDS_LOGIN_ERR_SSL_ERR, 0},
      {"wrong_local_time", true, IDS_LOGIN_ERR_SSL_TIME, 0},
      {"KEY_UNKNOWN", false, IDSP_TOKEN_ERROR_INVALID, 7},
      {"KEY_REVOKED", false, IDSP_TOKEN_ERROR_INVALID, 7},
      {"KEY_DISABLED", false, IDSP_TOKEN_ERROR_DISABLED, 7},
      {"something", false, IDS_OPERATION_ERROR, 0},
      {"unsupported_protocol", true, -1, 0},
  };
  for (const SignInCase& row : cases) {
    SCOPED_TRACE(row.error);
    FlowRig rig;
    // Mode 1 is the state a running sign-in leaves the page in, so a final mode of 0, 2 or 7
    // proves that the error handler set it. For example, WRONG_PASSWORD must end in 2 and
    // KEY_REVOKED in 7.
    rig.shell->login.ShowPageWithMode(row.by_email ? kLoginEmailPage : kLoginTokenPage, 1);
    Json::Value result;
    result["error"] = row.error;
    rig.Pages().OnHttpsResult_Dll_LoginNode_Uni_GT("finished", result, row.by_email);
    // This error isn't reported as a message: the upgrade page replaces the sign-in page.
    if (row.shown == -1) {
      EXPECT_TRUE(rig.shell->login.errors.empty());
      EXPECT_EQ(rig.shell->login.page, kUpgradeRequiredPage);
      continue;
    }
    EXPECT_EQ(rig.shell->login.errors, (std::vector<std::u16string>{TranslateId(row.shown)}));
    EXPECT_EQ(rig.shell->login.Mode(), row.page_mode);
    EXPECT_TRUE(rig.Pages().IsLoginRequested() == false && !rig.Pages().IsJustLoggedIn());
  }
}

// Three successful results in a row on one rig: without an address, with one, and as a token
// sign-in. Each step relies on the setting left by the one before.
TEST(PageFlow, SignInSuccessAndTheRememberedAddress) {
  FlowRig rig;
  rig.settings->email = "typed@x.test";
  Json::Value result;
  result["error"] = "OK";
  rig.Pages().OnHttpsResult_Dll_LoginNode_Uni_GT("finished", result, true);
  EXPECT_EQ(rig.controller->GetLoginEmail(), "typed@x.test") << "an empty user keeps the entered address";
  // Differs from the stored address only in case, so the check shows that the spelling in the
  // result replaces the typed one.
  result["user_email"] = "Typed@X.test";
  rig.Pages().OnHttpsResult_Dll_LoginNode_Uni_GT("finished", result, true);
  EXPECT_EQ(rig.settings->email, "Typed@X.test");
  // The result still carries user_email; only the by-email flag has changed, and that alone must
  // empty the setting.
  rig.Pages().OnHttpsResult_Dll_LoginNode_Uni_GT("finished", result, false);
  EXPECT_EQ(rig.settings->email, "") << "a token sign-in forgets the address";
  EXPECT_EQ(rig.main.page, kSplashPage);
  EXPECT_EQ(rig.main.Mode(), 4);
  EXPECT_TRUE(rig.Pages().IsJustLoggedIn());
}

TEST(PageFlow, TheProxyLinkOfASignInErrorOpensTheProxyPageAndComesBack) {
  FlowRig rig;
  rig.Service("connected");
  rig.shell->login.ShowPageWithMode(kLoginTokenPage, 0);
  Json::Value result;
  result["error"] = "http_connection_error";
  rig.Pages().OnHttpsResult_Dll_LoginNode_Uni_GT("finished", result, false);
  // The error has ended the sign-in and the page is no longer in mode 1, otherwise the proxy link
  // below would be ignored.
  ASSERT_EQ(rig.shell->login.errors.size(), 1u);
  rig.Event(kLoginTokenPage, kEventProxyLink);
  EXPECT_EQ(rig.shell->login.page, kProxySettingsPage);
  CVariantsMap proxy;
  proxy.SetBool("proxy_settings", true);
  proxy.SetString("proxy_type", u"socks5");
  proxy.SetString("proxy_server", u"10.0.0.1");
  // The port is given as text because the page handler reads it with Utf8Param, which returns an
  // empty string for a number.
  proxy.SetString("proxy_port", u"1080");
  rig.Event(kProxySettingsPage, kEventApply, &proxy);
  EXPECT_EQ(rig.shell->login.page, kLoginTokenPage) << "back on the sign-in page it came from";
  EXPECT_EQ(rig.main.page, kSplashPage) << "the main window's choice is left alone";
  // The page's "proxy_server" value is sent to the service under the name "proxy_host".
  EXPECT_NE(rig.facade->Calls().back().find(R"("proxy_host":"10.0.0.1")"), std::string::npos);
}

TEST(PageFlow, TheProxyLinkNeedsBothMarksInOrder) {
  EXPECT_EQ(CControllerPages::HttpsErrorWithProxyLink(u"Fails. {url}Proxy{/url}."),
            u"Fails. <u><a href=\"APP:UWM_CLICK_PROXY_SETTINGS\">Proxy</a></u>.");
  // With the closing mark first there is no pair to replace, so the text comes back unchanged,
  // marks included.
  EXPECT_EQ(CControllerPages::HttpsErrorWithProxyLink(u"Fails. {/url}Proxy{url}."), u"Fails. {/url}Proxy{url}.");
}

TEST(PageFlow, SignInThatCannotStartShowsAnErrorAndForgets) {
  FlowRig rig;
  // Makes the facade turn the request down, so the handler takes its failure path at once, with no
  // result to wait for.
  rig.facade->refuse = true;
  rig.shell->login.ShowPageWithMode(kLoginEmailPage, 0);
  CVariantsMap parameters;
  parameters.SetString("email", u"a@x.test");
  parameters.SetString("password", u"secret");
  rig.Event(kLoginEmailPage, kEventSignIn, &parameters);
  EXPECT_EQ(rig.shell->login.Mode(), 0);
  EXPECT_EQ(rig.shell->login.errors, (std::vector<std::u16string>{TranslateId(IDS_OPERATION_ERROR)}));
}

#ifndef NDEBUG
// Pages are windows: a page change from another thread, which must go
// through the window-thread queue, is a fault the debug build stops at once.
TEST(PageFlowDeathTest, APageChangeFromAnotherThreadAborts) {
  // This style runs the test binary again for each death check instead of only forking, which
  // matters because the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    std::function<void(FlowRig&)> change;
  } cases[] = {
      {"choosing the page", [](FlowRig& rig) { rig.Pages().ChoosePage(); }},
      {"a page event", [](FlowRig& rig) { rig.Event(kActivityPage, kEventBack); }},
      {"the service lost", [](FlowRig& rig) { rig.Pages().OnServiceConnected(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlowRig rig;
    // Joined inside the statement, so the check in the other thread has run before the statement
    // can end. The abort happens in the child process, and the rig here is untouched.
    const auto from_another_thread = [&] { std::thread([&] { c.change(rig); }).join(); };
    EXPECT_DEATH(from_another_thread(), "CControllerPages::.*runs outside the window thread");
  }
}
#endif

}  // namespace
}  // namespace tarvo::gui::testing
