// The sign-in pages on the test's own display: the e-mail page's local
// checks, the token page's automatic submit, the stub page's button and
// menu panel, and a screenshot of each.
#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/login/LoginEmailPage.h"
#include "gui/windows/login/LoginStubPage.h"
#include "gui/windows/login/LoginTokenPage.h"
#include "gui/windows/login/testing/PageHost.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/VirtualInput.h"

namespace {

namespace ui = platform::ui;
using login_testing::PageTest;

// A missing key reads as "?", so it fails a comparison and cannot pass for an empty value.
std::string Text(const tarvo::CVariantsMap& params, const std::string& key) { return params.GetStdString(key, "?"); }

// Hosts one e-mail page in a window; what the page sends ends up in `sink_.events`, which the
// tests clear before the action they look at.
class EmailPageTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    Host(page_, 362, 486);
  }
  // The fields report their edits through messages, and an edit clears an error. Settling here
  // keeps a late report from wiping out an error that the following login sets.
  void Fill(const std::u16string& email, const std::u16string& password) {
    page_.EmailField().SetText(email);
    page_.PasswordField().SetText(password);
    Settle();
  }
  // True only for a bar that exists, is shown, is of the error kind and holds exactly this markup;
  // links in the text must be given with their tags.
  bool ErrorBarShows(const std::u16string& text) {
    CNotificationHtmlStatic* bar = page_.Notification();
    return bar && bar->IsShown() && bar->Type() == CNotification::kError && bar->TextControl().GetHtml() == text;
  }
  CLoginEmailPage page_;
};

// Every local refusal, and what passes: the field errors, the text shown,
// the button, the focus, and the one event a good pair sends.
TEST_F(EmailPageTest, LocalChecksRefuseOrSend) {
  const std::u16string too_short = FormatPlaceholderInt(TranslateId(IDSP_SHORT_PASSWORD_ERROR), "{num}", 4);
  // The table compares the page with `too_short`, which comes from the same translation the page
  // uses. This line pins the wording once and shows that {num} was really replaced by 4.
  EXPECT_EQ(too_short, u"Password should be at least 4 characters long.");
  // A bad address only marks its field, while a bad password also brings up a bar, unless it is
  // empty. With both wrong, as in "ann" and "ab", both fields are marked and the bar speaks of the
  // password.
  struct Case {
    const char* what;
    std::u16string email;
    std::u16string password;
    bool email_error;
    bool password_error;
    std::u16string bar;  // the error text shown, empty: none
    bool sent;
  } const cases[] = {
      {"both empty", u"", u"", true, true, u"", false},
      {"blank in the password", u"ann@velmora.test", u"pass word", false, true,
       u"Space character is not allowed in password.", false},
      {"three characters", u"ann@velmora.test", u"abc", false, true, too_short, false},
      {"no @", u"ann.velmora.test", u"abcd", true, false, u"", false},
      {"@ first", u"@velmora.test", u"abcd", true, false, u"", false},
      {"one letter after the last dot", u"ann@velmora.t", u"abcd", true, false, u"", false},
      {"blank inside the address", u"an n@velmora.test", u"abcd", true, false, u"", false},
      {"bad address and short password", u"ann", u"ab", true, true, too_short, false},
      {"four characters, blanks around the address", u"  ann@velmora.test ", u"abcd", false, false, u"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page_.SetPageMode(CLoginEmailPage::kIdle);
    Fill(c.email, c.password);
    // Leave the error states of the previous case.
    page_.Hide();
    page_.Show();
    // Cleared after the page was hidden and shown again, so that the count below covers OnLogin
    // alone.
    sink_.events.clear();
    page_.OnLogin();
    EXPECT_EQ(page_.EmailField().IsErrorShown(), c.email_error);
    EXPECT_EQ(page_.PasswordField().IsErrorShown(), c.password_error);
    // The button is disabled exactly when at least one of the two fields shows an error.
    EXPECT_EQ(page_.LoginButton().IsEnable(), !c.email_error && !c.password_error);
    if (c.bar.empty()) {
      EXPECT_FALSE(page_.IsNotificationShown(CNotification::kError));
    } else {
      EXPECT_TRUE(ErrorBarShows(c.bar));
      EXPECT_FALSE(page_.Notification()->CloseButton().IsWindowVisible()) << "no close button on an error";
    }
    // An ASSERT, because the checks below read the first event and must not run on an empty list.
    ASSERT_EQ(sink_.events.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      const auto& event = sink_.events[0];
      // The stub page's button sends the same code 45059, and so does the token page; the page
      // number, 21 here and 30 for the stub, tells the senders apart.
      EXPECT_EQ(event.page, 21);
      EXPECT_EQ(event.code, 45059);
      EXPECT_TRUE(event.params->GetBool("login_dialog", false));
      EXPECT_EQ(Text(*event.params, "email"), "ann@velmora.test") << "trimmed";
      EXPECT_EQ(Text(*event.params, "password"), "abcd");
    }
  }
}

TEST_F(EmailPageTest, TheButtonWaitsForBothFieldsToBeEdited) {
  Fill(u"", u"");
  page_.OnLogin();
  // Focus belongs to the edit window inside the field, hence Inner(), and it moves through the
  // message loop, hence the wait.
  EXPECT_TRUE(Pump([&] { return ui::Wnd::GetFocus() == &page_.EmailField().Inner(); }))
      << "the e-mail field has the focus when both are wrong";
  page_.EmailField().SetText(u"ann@velmora.test");
  // Each field loses its error by its own edit only; the button comes back when the second one is
  // clean as well.
  ASSERT_TRUE(Pump([&] { return !page_.EmailField().IsErrorShown(); }));
  EXPECT_FALSE(page_.LoginButton().IsEnable()) << "the password field still shows its error";
  page_.OnLogin();
  EXPECT_TRUE(sink_.events.empty()) << "a disabled button does nothing";
  page_.PasswordField().SetText(u"secret");
  ASSERT_TRUE(Pump([&] { return page_.LoginButton().IsEnable(); }));

  // Enter on the page, through the window layer, from inside a field.
  ui::testing::VirtualInput input;
  page_.PasswordField().FocusEdit(2);
  // A virtual key goes to whichever window has the focus, so it may be pressed only once the focus
  // has really arrived.
  ASSERT_TRUE(Pump([&] { return ui::Wnd::GetFocus() == &page_.PasswordField().Inner(); }));
  input.Key(0x0D);
  ASSERT_TRUE(Pump([&] { return !sink_.events.empty(); }));
  EXPECT_EQ(sink_.events[0].code, 45059);
  EXPECT_EQ(page_.PasswordField().GetText(), u"secret") << "the field never saw the key";
}

TEST_F(EmailPageTest, ModesParametersAndLinks) {
  Fill(u"ann@velmora.test", u"secret");
  page_.SetPageMode(CLoginEmailPage::kBusy);
  EXPECT_FALSE(page_.EmailField().IsEnable());
  EXPECT_FALSE(page_.PasswordField().IsEnable());
  EXPECT_FALSE(page_.CreateAccountLink().IsEnable());
  EXPECT_TRUE(page_.BusyIndicator().IsRunning());
  // OnEnter is called directly, so it must check the page's state itself; disabled fields alone
  // would not stop it.
  page_.OnEnter();
  EXPECT_TRUE(sink_.events.empty()) << "Enter while busy";
  page_.SetPageMode(CLoginEmailPage::kWrongPassword);
  EXPECT_TRUE(page_.PasswordField().IsErrorShown());
  EXPECT_FALSE(page_.BusyIndicator().IsRunning());
  page_.OnEnter();
  EXPECT_TRUE(sink_.events.empty()) << "Enter after a wrong password, before an edit";
  // Not one of the named modes used in these tests: the page has to accept the number and give it
  // back unchanged.
  page_.SetPageMode(9);
  EXPECT_EQ(page_.GetPageMode(), 9);

  // A value that is not text does not get converted: the field ends up empty and not with "7" in
  // it.
  page_.SetParam("password", 7);
  EXPECT_EQ(page_.PasswordField().GetText(), u"");
  page_.SetParam("email", std::u16string(u"bob@velmora.test"));
  tarvo::CVariantsMap::Value value;
  ASSERT_TRUE(page_.GetParam("email", value));
  EXPECT_EQ(std::get<std::u16string>(value), u"bob@velmora.test");
  // The e-mail can be read back as a parameter, the password cannot, so saving a page's parameters
  // does not carry it along.
  EXPECT_FALSE(page_.GetParam("password", value));

  page_.SendMessage(ui::msg::kCommand, ui::CommandWParam(CLoginEmailPage::kCreateAccountId, 0));
  page_.EmailField().SetText(u"not an address");
  page_.SendMessage(UWM_CLICK_SIGN_UP);
  page_.ShowError(u"No connection. <a href=\"APP:UWM_CLICK_PROXY_SETTINGS\">Proxy settings</a>");
  page_.SendMessage(UWM_CLICK_PROXY_SETTINGS, 1);
  ASSERT_EQ(sink_.events.size(), 3u);
  EXPECT_EQ(sink_.events[0].code, 45061);
  EXPECT_EQ(Text(*sink_.events[0].params, "email"), "bob@velmora.test");
  EXPECT_EQ(sink_.events[1].code, 45061);
  // GetType gives -1 for a key that is not in the map, which tells "left out" from "sent empty".
  EXPECT_EQ(sink_.events[1].params->GetType("email"), -1) << "an invalid address is left out";
  EXPECT_EQ(sink_.events[2].code, 45067);
  // The proxy event has no parameter map at all, unlike the sign-up event above, whose map is
  // there but lacks the address.
  EXPECT_FALSE(sink_.events[2].params.has_value());

  page_.ShowInfo(u"Signed out.");
  page_.Hide();
  EXPECT_TRUE(page_.IsNotificationShown(CNotification::kInformation)) << "an information bar stays";
  page_.ShowError(u"Wrong");
  page_.Hide();
  EXPECT_FALSE(page_.IsNotificationShown(CNotification::kError)) << "an error bar goes with the page";
}

using EmailPageTestAtScale = gui_testing::AtScreenScale<EmailPageTest>;

TEST_P(EmailPageTestAtScale, ScreenshotOnTheGradient) {
  page_.SetPageMode(CLoginEmailPage::kIdle);
  page_.EmailField().SetText(u"ann@velmora.test");
  auto shot = Screenshot(AtThisScale("login-email"));
  ASSERT_NE(shot, nullptr);
  // The four corners come from the gradient's four colours.
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(1, 2), 0xE65A54, 40));
  const ui::Size size = page_.GetSize();
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(size.cx - 2, size.cy - 2), 0xEA7F40, 40));
  const int w = size.cx;
  // The field is 280 units wide and centred: at scale 1 on a page 362 wide it starts at (362 -
  // 280) / 2 = 41. The checks below are relative to neighbouring controls, so they hold at each
  // scale and for each text height.
  EXPECT_EQ(page_.EmailField().GetPosition().x, (w - ScaleX(280)) / 2);
  EXPECT_EQ(page_.LoginLabel().GetPosition().y, page_.Title().GetBottom() + ScaleY(60));
  EXPECT_EQ(page_.LoginButton().GetPosition().y, page_.PasswordField().GetBottom() + ScaleY(36));
  EXPECT_EQ(page_.CreateAccountLink().GetPosition().x, page_.NoAccountText().GetRight() + page_.Gap());
  page_.PasswordField().SetText(u"ab");
  // Lets the report of the edit through first; arriving after OnLogin it would clear the error the
  // screenshot is meant to show.
  Settle();
  page_.OnLogin();
  // The bar slides in, so its final position is awaited; a picture taken earlier would catch it
  // half way.
  ASSERT_TRUE(Pump([&] { return page_.Notification()->GetPosition().y == 0; })) << "the bar slid in";
  Screenshot(AtThisScale("login-email-refused"));
}
INSTANTIATE_TEST_SUITE_P(Scales, EmailPageTestAtScale, gui_testing::ScreenshotScales());

class TokenPageTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    Host(page_, 362, 486);
  }
  // Types (or pastes) `text` into the token field and lets the field's
  // notifications through.
  void Enter(const std::u16string& text) {
    page_.TokenField().SetText(text);
    // The page submits in answer to the field's change report, so a complete token has been sent
    // by the time this returns, without any call to OnEnter.
    Settle();
  }
  // Only submissions count, so other events of the page do not disturb the comparison. An event
  // without a key shows up as "?" and is not lost.
  std::vector<std::u16string> Submitted() {
    std::vector<std::u16string> keys;
    for (const auto& event : sink_.events) {
      if (event.code == 45059) keys.push_back(event.params->GetString("key", u"?"));
    }
    return keys;
  }
  // The page calls this when the guide link is clicked. `guides_opened_` is initialised after
  // `page_`, so the callback may run only once the fixture is fully built.
  CLoginTokenPage page_{[this] { ++guides_opened_; }};
  int guides_opened_ = 0;
};

TEST_F(TokenPageTest, ThirtyTwoAndFortyCharactersGoAtOnce) {
  const std::u16string t32 = u"0123456789abcdefABCDEF0123456789";
  // The last eight characters include g and h, so the test also fixes that letters beyond the
  // hexadecimal ones are accepted.
  const std::u16string t40 = u"0123456789abcdefABCDEF0123456789abcdefgh";
  struct Case {
    const char* what;
    std::u16string typed;
    std::vector<std::u16string> sent;  // at once, without Enter
    bool error;
  } const cases[] = {
      {"32 characters", t32, {t32}, false},
      {"40 characters", t40, {t40}, false},
      {"33 characters wait", t32 + u"x", {}, false},
      {"31 characters wait", t32.substr(1), {}, false},
      {"blanks and tabs around and inside", u"  0123456789abcdef \tABCDEF0123456789 ", {t32}, false},
      {"a dash", u"0123-4567", {}, true},
      {"an underscore in 32", t32.substr(1) + u"_", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty field without an error, and the events are cleared last so
    // that nothing from this preparation is counted.
    Enter(u"");
    page_.Hide();
    page_.Show();
    sink_.events.clear();
    Enter(c.typed);
    EXPECT_EQ(Submitted(), c.sent);
    EXPECT_EQ(page_.TokenField().IsErrorShown(), c.error);
  }
}

TEST_F(TokenPageTest, EnterSubmitsOtherLengthsAndRefusesEmptyOrBadOnes) {
  Enter(u"abc 123");
  page_.OnEnter();
  EXPECT_EQ(Submitted(), (std::vector<std::u16string>{u"abc123"})) << "any length with Enter";
  sink_.events.clear();
  Enter(u"");
  // Emptying the field is no error by itself; submitting it is. A forbidden character, as in
  // "abc-1" below, is marked at once while typing.
  page_.OnEnter();
  EXPECT_TRUE(page_.TokenField().IsErrorShown()) << "empty";
  EXPECT_TRUE(Submitted().empty());
  Enter(u"abc-1");
  EXPECT_TRUE(page_.TokenField().IsErrorShown());
  page_.OnEnter();
  page_.OnEnter();
  EXPECT_TRUE(Submitted().empty()) << "Enter does nothing while the field shows its error";
  Enter(u"abc1");
  EXPECT_FALSE(page_.TokenField().IsErrorShown()) << "an edit clears the error and checks again";
  page_.OnEnter();
  EXPECT_EQ(Submitted(), (std::vector<std::u16string>{u"abc1"}));
  // A refusal from outside marks the field too, although its text "abc1" passed the local checks.
  page_.SetPageMode(CLoginTokenPage::kTokenRefused);
  EXPECT_TRUE(page_.TokenField().IsErrorShown());
}

TEST_F(TokenPageTest, BackArrowLinksAndHeight) {
  page_.SetPageMode(CLoginTokenPage::kBusy);
  EXPECT_TRUE(page_.BusyIndicator().IsRunning());
  // There are two ways back, the arrow and the link, and both have to be dead while the page is
  // busy.
  page_.SendMessage(ui::msg::kCommand, ui::CommandWParam(CLoginTokenPage::kBackButtonId, 0));
  page_.SendMessage(ui::msg::kCommand, ui::CommandWParam(CLoginTokenPage::kBackLinkId, 0));
  EXPECT_TRUE(sink_.events.empty()) << "busy: no way back";
  page_.SetPageMode(CLoginTokenPage::kIdle);
  page_.SendMessage(ui::msg::kCommand, ui::CommandWParam(CLoginTokenPage::kBackLinkId, 0));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].code, 45058);
  EXPECT_EQ(sink_.events[0].page, 22);

  const int top = page_.BackButton().GetPosition().y;
  EXPECT_EQ(top, ScaleY(20));
  page_.ShowError(u"Refused. <a href=\"APP:UWM_CLICK_PROXY_SETTINGS\">Proxy</a>");
  // The two distances are scaled one by one, as rounding can make the sum differ from ScaleY(50).
  ASSERT_TRUE(Pump([&] { return page_.BackButton().GetPosition().y == ScaleY(20) + ScaleY(30); }))
      << "the arrow moves below the bar";
  page_.HideNotification(-1);
  ASSERT_TRUE(Pump([&] { return page_.BackButton().GetPosition().y == ScaleY(20); }));

  // The text in front of the placeholder stays as it is, so the finished link must begin at the
  // very offset where {url} stood in the translation.
  EXPECT_EQ(TokenHelpMarkup(TranslateId(IDSP_LOGIN_TOKEN_HELP_HTML)).find(u"<u><a href=\"APP:UWM_CLICK_LEARN_MORE\">"
                                                                        u"Learn more</a></u>"),
            TranslateId(IDSP_LOGIN_TOKEN_HELP_HTML).find(u"{url}"));
  EXPECT_EQ(TokenHelpMarkup(u"{/url}x{url}"), u"{/url}x{url}") << "in the wrong order: as it is";
  page_.SendMessage(UWM_CLICK_LEARN_MORE);
  EXPECT_EQ(guides_opened_, 1);

  // The block's own height, read before any parameter is loaded; the checks below are measured
  // against it, so they do not depend on font or text length.
  const int natural = page_.ContentHeight();
  tarvo::CVariantsMap params;
  params.SetInt("height", natural + ScaleY(60));
  page_.LoadParams(params);
  EXPECT_EQ(page_.ContentHeight(), natural + ScaleY(60));
  // Measured from the top of the icon to the bottom of the link, the actual controls span the
  // loaded height; ContentHeight alone could report it without anything having moved.
  EXPECT_EQ(page_.BackLink().GetBottom() - page_.Icon().GetPosition().y, natural + ScaleY(60))
      << "the link moves down to make the block that high";
  tarvo::CVariantsMap saved;
  page_.SaveParams(saved);
  EXPECT_EQ(saved.GetInt("height", 0), natural + ScaleY(60));
}

using TokenPageTestAtScale = gui_testing::AtScreenScale<TokenPageTest>;

TEST_P(TokenPageTestAtScale, Screenshot) {
  page_.SetPageMode(CLoginTokenPage::kIdle);
  // The dash puts the field into its error state, so the picture shows that state; four characters
  // are also too few to be sent at once.
  Enter(u"abc-");
  auto shot = Screenshot(AtThisScale("login-token"));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(3, ScaleY(200)), 0xF1F1F1, 2));
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(5, 0), CPageWithIconTitle::kTopLineColor, 2)) << "the top line";
  const int w = page_.GetSize().cx;
  // Centred like the e-mail field but 300 wide: at scale 1 on a page 362 wide it starts at 31. The
  // link below is centred by its own width, which depends on its text.
  EXPECT_EQ(page_.TokenField().GetPosition().x, (w - ScaleX(300)) / 2);
  EXPECT_EQ(page_.BackLink().GetPosition().x, (w - page_.BackLink().GetSize().cx) / 2);
}
INSTANTIATE_TEST_SUITE_P(Scales, TokenPageTestAtScale, gui_testing::ScreenshotScales());

// Has no page member, because the stub page needs its panel callback at construction and the test
// passes one that records into a local.
class StubPageTest : public PageTest {};

using StubPageTestAtScale = gui_testing::AtScreenScale<StubPageTest>;

TEST_P(StubPageTestAtScale, ButtonAndMenuPanel) {
  std::vector<std::string> panel_calls;
  // Counts how often the page asks and hands back no panel, so the page must ask each time and
  // cope with null. Two entries after Host and Hide mean that Host already shows the page.
  CLoginVelmoraStubPage page([&]() -> CMenuPanel* {
    panel_calls.push_back("asked");
    return nullptr;
  });
  Host(page, 360, 480);
  page.Hide();
  EXPECT_EQ(panel_calls.size(), 2u) << "Show and Hide each ask for the panel; none is fine";
  page.Show();
  page.SendMessage(ui::msg::kCommand, ui::CommandWParam(CLoginVelmoraStubPage::kLoginId, 0));
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].page, 30);
  EXPECT_EQ(sink_.events[0].code, 45059);
  EXPECT_FALSE(sink_.events[0].params.has_value());

  auto shot = Screenshot(AtThisScale("login-stub"));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(2, 2), CLoginVelmoraStubPage::kBackground, 2));
  // Host was given 360 in unscaled units, so the expected width in pixels is the scaled one.
  const int w = ScaleX(360);
  EXPECT_EQ(page.Icon().GetPosition().y, ScaleY(108));
  EXPECT_EQ(page.Title().GetPosition().y, page.Icon().GetBottom() + ScaleY(20));
  // The text is wrapped, so its width depends on where the lines break: it is held to an upper
  // bound, with two pixels to spare, and not to an exact value.
  EXPECT_LE(page.Text().GetSize().cx, ScaleX(250) + 2) << "wrapped in the fixed column";
  const ui::Rect button = page.Button().GetWindowRect();
  EXPECT_EQ(button.top, page.Text().GetBottom() + ScaleY(20));
  EXPECT_EQ(button.left, (w - button.Width()) / 2);
  // 116 is a minimum: a longer caption may widen the button, and the centring check above uses its
  // actual width for that reason.
  EXPECT_GE(button.Width(), ScaleX(116));
}
INSTANTIATE_TEST_SUITE_P(Scales, StubPageTestAtScale, gui_testing::ScreenshotScales());

}  // namespace
