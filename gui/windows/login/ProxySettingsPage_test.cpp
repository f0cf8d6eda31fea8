// The proxy settings page on the test's own display: which parts the two
// boxes and the proxy type enable, the eight keys OK sends, Enter and
// Escape, the error bar, and the placeholder of a stored password.
#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/login/ProxySettingsPage.h"
#include "gui/windows/login/testing/PageHost.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/VirtualInput.h"

namespace {

namespace ui = platform::ui;
using tarvo::control::ProxySettings;

// Hosts one page whose loader returns `record_`, so a test chooses what the service link seems to
// hold by swapping that record. The loader reads the member at the time of the call, which is why
// a later Show sees the new record.
class ProxyPageTest : public login_testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    Host(page_, 362, 486);
  }
  // Shows the page again over `record`, as the page flow does.
  void ShowWith(std::shared_ptr<const ProxySettings> record) {
    record_ = std::move(record);
    // Only Show calls the loader, so the page is hidden and shown again to take the new record.
    page_.Hide();
    page_.Show();
    Settle();
  }
  void ClickRadio(int index) {
    CCustomRadioButton& radio = page_.ServerPane().Radio(index);
    const ui::Size size = radio.GetClientRect().GetSize();
    // Half the height serves for x as well, so the click lands near the left end: in a button 20
    // high, at (10, 10).
    input_.MoveTo(radio, {size.cy / 2, size.cy / 2});
    input_.LeftDown();
    input_.LeftUp();
  }
  bool PasswordEnabled() { return page_.AuthPane().PasswordEdit().IsEnable(); }
  bool UserEnabled() { return page_.AuthPane().UserEdit().IsEnable(); }

  std::shared_ptr<const ProxySettings> record_ = ProxySettings::CreateDefault();
  CProxySettingsPage page_{[this] { return record_; }};
  ui::testing::VirtualInput input_;
};

using ProxyPageTestAtScale = gui_testing::AtScreenScale<ProxyPageTest>;

// Runs each combination through a full load and compares four controls with the expected states.
// The first case ticks authorization while the proxy is off, which shows that the main box
// overrides the other one.
TEST_P(ProxyPageTestAtScale, BoxesAndTypeEnableTheirParts) {
  struct Case {
    const char* what;
    bool use;
    const char* type;
    bool auth;
    // The expected enabled states, in the order in which they are checked below.
    bool server, auth_box, user, password;
  } const cases[] = {
      {"no proxy: everything below off, whatever the box", false, "http", true, false, false, false, false},
      {"HTTP without authorization", true, "http", false, true, true, false, false},
      {"HTTP with authorization", true, "http", true, true, true, true, true},
      {"SOCKS4 carries a user only", true, "socks4", true, true, true, true, false},
      {"SOCKS5 with authorization", true, "socks5", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShowWith(ProxySettings::Create(c.use, c.type, "proxy.test", "3128", "true", c.auth, "ann", ""));
    EXPECT_EQ(page_.ServerPane().HostEdit().IsEnable(), c.server);
    EXPECT_EQ(page_.AuthBox().IsEnable(), c.auth_box);
    EXPECT_EQ(UserEnabled(), c.user);
    EXPECT_EQ(PasswordEnabled(), c.password);
  }
  // A click on another type tells the page at once.
  ShowWith(ProxySettings::Create(true, "socks4", "proxy.test", "1080", "true", true, "ann", ""));
  // Makes sure that the wait after the click cannot succeed on a state that was there before.
  ASSERT_FALSE(PasswordEnabled());
  // The test does not call UpdateEnables: for a radio button the page gets there only through
  // UWM_PROXY_CHANGED. Index 2 is SOCKS5 and index 1 is SOCKS4.
  ClickRadio(2);
  ASSERT_TRUE(Pump([&] { return PasswordEnabled(); })) << "SOCKS5 enables the password";
  EXPECT_EQ(page_.ServerPane().GetProxyType(), "socks5");
  ClickRadio(1);
  ASSERT_TRUE(Pump([&] { return !PasswordEnabled(); })) << "SOCKS4 disables it again";
  EXPECT_TRUE(UserEnabled());
  Screenshot(AtThisScale("proxy-settings-socks4"));
}

// The record has spaces around the host and user, and the typed password has them too, but the map
// is expected without them. BuildParams does no trimming, so this also pins what the panes'
// getters return.
TEST_F(ProxyPageTest, OkSendsTheEightKeysAsTheyStand) {
  ShowWith(ProxySettings::Create(false, "socks5", " proxy.test ", "1080", "false", true, " ann ", ""));
  page_.AuthPane().PasswordEdit().SetText(u" typed ");
  // SendMessage returns after the page has handled the click, so the event can be checked without
  // pumping.
  page_.SendMessage(ui::msg::kCommand, ui::CommandWParam(CProxySettingsPage::kOkId, 0));
  ASSERT_EQ(sink_.events.size(), 1u);
  const auto& event = sink_.events[0];
  EXPECT_EQ(event.page, 13);
  EXPECT_EQ(event.code, 45057);
  const tarvo::CVariantsMap& p = *event.params;
  EXPECT_EQ(p.GetType("proxy_settings"), 1);
  // The fallback values in these checks differ from the expected ones, so a missing key fails
  // instead of passing by its default.
  EXPECT_FALSE(p.GetBool("proxy_settings", true)) << "the proxy is off, the fields go all the same";
  EXPECT_EQ(p.GetStdString("proxy_type", ""), "socks5");
  EXPECT_EQ(p.GetStdString("proxy_server", ""), "proxy.test");
  EXPECT_EQ(p.GetStdString("proxy_port", ""), "1080");
  // The record said "false", which shows that the page does not pass the loaded value on.
  EXPECT_EQ(p.GetStdString("proxy_dns", ""), "true") << "always";
  EXPECT_TRUE(p.GetBool("proxy_auth", false));
  EXPECT_EQ(p.GetStdString("proxy_user", ""), "ann");
  EXPECT_EQ(p.GetStdString("proxy_passwd", ""), "typed");
  for (const char* key : {"proxy_settings", "proxy_type", "proxy_server", "proxy_port", "proxy_dns", "proxy_auth",
                          "proxy_user", "proxy_passwd"}) {
    EXPECT_NE(p.GetType(key), -1) << key;
  }

  // With no button checked the type is "none", and the key is still present in the map.
  for (int i = 0; i < 3; ++i) page_.ServerPane().Radio(i).SetChecked(false);
  EXPECT_EQ(page_.BuildParams().GetStdString("proxy_type", ""), "none") << "no radio button checked";

  // Enter and Escape anywhere on the page, through the window layer.
  sink_.events.clear();
  // The record had the proxy off, so the host field must be enabled before it can take the focus.
  page_.UseProxyBox().SetChecked(true);
  page_.UpdateEnables();
  page_.ServerPane().HostEdit().FocusEdit(2);
  // The focus has to be in the inner edit control, so that the keys below start at a nested child
  // and the page catches them on the way.
  ASSERT_TRUE(Pump([&] { return ui::Wnd::GetFocus() == &page_.ServerPane().HostEdit().Inner(); }));
  input_.Key(0x0D);
  ASSERT_TRUE(Pump([&] { return sink_.events.size() == 1; }));
  EXPECT_EQ(sink_.events[0].code, 45057);
  input_.Key(0x1B);
  ASSERT_TRUE(Pump([&] { return sink_.events.size() == 2; }));
  EXPECT_EQ(sink_.events[1].code, 45058);
  // Cancel passes a null map, which the sink records as no parameters at all.
  EXPECT_FALSE(sink_.events[1].params.has_value());
}

// The first record fills every field, so that the second one has something to clear. The type is
// the exception: the default record leaves the checked radio button as it was.
TEST_F(ProxyPageTest, NoSettingsClearTheFieldsButKeepTheType) {
  ShowWith(ProxySettings::Create(true, "socks4", "proxy.test", "1080", "true", true, "ann", ""));
  ShowWith(ProxySettings::CreateDefault());
  EXPECT_FALSE(page_.UseProxyBox().IsChecked());
  EXPECT_FALSE(page_.AuthBox().IsChecked());
  EXPECT_EQ(page_.ServerPane().GetHost(), "");
  EXPECT_EQ(page_.ServerPane().GetPort(), "");
  EXPECT_EQ(page_.AuthPane().GetUser(), "");
  EXPECT_EQ(page_.ServerPane().GetProxyType(), "socks4") << "the radio button checked before stays";
}

// The service never hands out the stored password: the page shows that
// one is kept, and sends one only when the user typed it.
TEST_P(ProxyPageTestAtScale, AStoredPasswordShowsAPlaceholder) {
  // Create takes no argument for the stored flag and returns a const record, so the flag is set on
  // a copy.
  auto stored = std::make_shared<ProxySettings>(
      *ProxySettings::Create(true, "socks5", "proxy.test", "1080", "true", true, "ann", ""));
  stored->password_stored = true;
  ShowWith(stored);
  CBEdit& password = page_.AuthPane().PasswordEdit();
  EXPECT_EQ(password.GetText(), u"");
  EXPECT_EQ(password.Inner().GetCueBanner(), TranslateId(IDSP_PROXY_PASSWORD_STORED));
  // The "?" fallback tells an absent key from an empty value: the key must be there and be empty.
  EXPECT_EQ(page_.BuildParams().GetStdString("proxy_passwd", "?"), "") << "nothing typed, nothing sent";
  Screenshot(AtThisScale("proxy-settings-stored-password"));
  // The same page is shown again, so the placeholder of the earlier record has to be replaced.
  ShowWith(ProxySettings::Create(true, "socks5", "proxy.test", "1080", "true", true, "ann", ""));
  EXPECT_EQ(password.Inner().GetCueBanner(), TranslateId(IDSP_HINT_PASSWORD)) << "none stored: the plain hint";
}

TEST_P(ProxyPageTestAtScale, AnErrorBarPushesTheContentDown) {
  const int top = page_.UseProxyBox().GetPosition().y;
  EXPECT_EQ(top, ScaleY(20));
  page_.ShowError(u"The proxy refused the settings.");
  // The bar slides in from above, so its final place has to be waited for.
  ASSERT_TRUE(Pump([&] { return page_.Notification()->GetPosition().y == 0; })) << "slid in";
  // Setting the same size again makes the page lay out its children with the bar counted in.
  page_.SetSize(page_.GetSize());
  // At scale 1 the box moves from 20 to 20 + 30 = 50.
  EXPECT_EQ(page_.UseProxyBox().GetPosition().y, ScaleY(20) + ScaleY(30));
  EXPECT_EQ(page_.AuthBox().GetPosition().y, page_.ServerPane().GetBottom() + ScaleY(15));
  auto shot = Screenshot(AtThisScale("proxy-settings-error"));
  ASSERT_NE(shot, nullptr);
  const int w = page_.GetSize().cx;
  const int h = page_.GetSize().cy;
  const CSize cancel = page_.CancelButton().GetSize();
  // Measured from the bottom right corner, so the bar must not have moved the buttons. At scale 1,
  // on a page 362 wide, a button 100 wide would start at x = 362 - 100 - 40 = 222.
  EXPECT_EQ(page_.CancelButton().GetPosition(), (CPoint{w - cancel.cx - ScaleX(40), h - cancel.cy - ScaleY(20)}));
  EXPECT_EQ(page_.OkButton().GetPosition().x, page_.CancelButton().GetPosition().x - page_.OkButton().GetSize().cx -
                                                  ScaleX(15));
}
// Repeats the TEST_P cases at each screenshot scale; the TEST_F cases run once.
INSTANTIATE_TEST_SUITE_P(Scales, ProxyPageTestAtScale, gui_testing::ScreenshotScales());

}  // namespace
