// The login dialog under the test's own display: its container, the ids it
// may show, what closing it tells the page flow, and how it comes back.
#include "gui/windows/view/LoginDialog.h"

#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/view/BasePage.h"
#include "gui/windows/view/ErrorPages.h"
#include "gui/windows/view/InvalidPage.h"
#include "gui/windows/view/PageEvents.h"
#include "platform/text/Unicode.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/RecordingShell.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

struct DialogSink : IPageEventSink {
  std::vector<std::pair<int, int>> events;
  void OnPageEvent(int page, int code, const tarvo::CVariantsMap* params) override {
    events.emplace_back(page, code);
    EXPECT_NE(params, nullptr) << "the dialog's events carry a parameter map";
  }
};

// A sign-in page stand-in: it reports while it is made and keeps the
// e-mail it was given.
class StandInPage : public CBasePage {
 public:
  explicit StandInPage(int id) : id_(id) {}
  bool CreatePage(ui::Wnd* parent) override {
    const tarvo::CVariantsMap none;
    if (container) container->SendPageEvent(id_, 45070, &none);
    return CreatePageWindow(parent, u"StandInPage");
  }
  void LoadParams(const tarvo::CVariantsMap& params) override { email = params.GetString("email", u""); }
  void SetParam(const std::string& key, const tarvo::CVariantsMap::Value& value) override {
    if (key == "email") email = std::get<std::u16string>(value);
  }
  std::u16string email;

 private:
  int id_;
};

class LoginDialogTest : public ui::testing::WindowTest {
 protected:
  void Start(int percent = 100) {
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    SetScreenScale(ScreenScale::FromDpi(96 * percent / 100, 96 * percent / 100));
    CMultipageView::PageMakers pages;
    for (int id : {kProxySettingsPage, kLoginEmailPage, kLoginTokenPage, kDevicesPage}) {
      pages[id] = [id] { return std::make_shared<StandInPage>(id); };
    }
    pages[kUpgradeRequiredPage] = [] { return std::make_shared<CRequiredSoftwareUpgradePage>(nullptr); };
    dialog_ = std::make_unique<CLoginDialog>(pages, shell_);
    ASSERT_TRUE(dialog_->Create(nullptr, &sink_, u"me@velmora.test"));
  }
  void TearDown() override {
    dialog_.reset();
    SetScreenScale(ScreenScale{});
    WindowTest::TearDown();
  }
  IPage* Current() { return dynamic_cast<CMultipageView&>(dialog_->Container()).CurrentPage(); }

  ui::testing::RecordingShell shell_;
  DialogSink sink_;
  std::unique_ptr<CLoginDialog> dialog_;
};

// Made hidden at its client size, with the e-mail sign-in page made before
// the container had its page flow (its event went nowhere) and given the
// last e-mail.
TEST_F(LoginDialogTest, CreatesTheStartPageHiddenAtItsSize) {
  Start(150);
  EXPECT_FALSE(dialog_->IsWindowVisible());
  EXPECT_EQ(dialog_->GetClientRect().GetSize(), ScaledSize(362, 486));
  EXPECT_EQ(dialog_->Container().GetCurrentPageId(), kLoginEmailPage);
  EXPECT_TRUE(sink_.events.empty()) << "sent while made: dropped";
  EXPECT_EQ(dynamic_cast<StandInPage&>(*Current()).email, u"me@velmora.test");
  EXPECT_EQ(dynamic_cast<CMultipageView&>(dialog_->Container()).GetSize(), ScaledSize(362, 486));
}

// The ids the dialog's container may show: the sign-in pages, the proxy
// settings reached from their link, the upgrade notice and the invalid
// page; anything else is "Invalid page! (id)".
TEST_F(LoginDialogTest, AllowedPages) {
  Start();
  const struct {
    int id;
    std::string invalid;  // empty: the page itself
  } cases[] = {
      {kLoginTokenPage, ""}, {kProxySettingsPage, ""},          {kUpgradeRequiredPage, ""},
      {kLoginEmailPage, ""}, {kDevicesPage, "Invalid page! (11)"}, {kInvalidPage, "Invalid page!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    dialog_->Container().ShowPage(c.id);
    EXPECT_EQ(dialog_->Container().GetCurrentPageId(), c.id);
    auto* invalid = dynamic_cast<InvalidPage*>(Current());
    ASSERT_EQ(invalid != nullptr, !c.invalid.empty());
    if (invalid) {
      EXPECT_EQ(platform::text::Utf16ToUtf8(invalid->Title().GetText()), c.invalid);
    }
  }
  // Made after the page flow was given: the stand-in's event arrives.
  EXPECT_EQ(sink_.events.front(), std::make_pair(int(kLoginTokenPage), 45070));
}

// Escape and the close box tell the page flow once (page 30, 45058) and hide
// the dialog, which stays made; OK does nothing.
TEST_F(LoginDialogTest, CancelTellsThePageFlowOnceAndHides) {
  Start();
  dialog_->ShowAndActivate();
  sink_.events.clear();
  dialog_->SendMessage(ui::msg::kCommand, ui::CommandWParam(ui::id::kOk, 0));
  EXPECT_TRUE(dialog_->IsWindowVisible()) << "Enter never closes it";
  EXPECT_TRUE(sink_.events.empty());
  dialog_->SendMessage(ui::msg::kClose);
  EXPECT_EQ(sink_.events, (std::vector<std::pair<int, int>>{{30, 45058}}));
  EXPECT_FALSE(dialog_->IsWindowVisible());
  EXPECT_TRUE(dialog_->Exists()) << "hidden, not destroyed";
  dialog_->SendMessage(ui::msg::kCommand, ui::CommandWParam(ui::id::kCancel, 0));
  EXPECT_EQ(sink_.events.size(), 2u);
}

// Shown from hidden: in front, focus in the current page; restored from
// minimised: in front, the focus left where it comes back by itself.
TEST_F(LoginDialogTest, ShowAndActivate) {
  Start();
  dialog_->ShowAndActivate();
  EXPECT_TRUE(dialog_->IsWindowVisible());
  ASSERT_EQ(shell_.raised.size(), 1u);
  EXPECT_EQ(shell_.raised[0], dialog_.get());
  EXPECT_TRUE(ui::MessageLoop::PumpUntil([this] { return ui::Wnd::GetFocus() == Current(); }, 5s));

  dialog_->SendMessage(ui::msg::kSize, CLoginDialog::kSizeMinimized, ui::PointToLParam({0, 0}));
  EXPECT_TRUE(dialog_->IsMinimized());
  EXPECT_EQ(dynamic_cast<CMultipageView&>(dialog_->Container()).GetSize(), ScaledSize(362, 486))
      << "minimising does not size the pages";
  dialog_->Container().ShowPage(kLoginTokenPage);
  dialog_->ShowAndActivate();
  EXPECT_EQ(shell_.raised.size(), 2u);
  dialog_->SendMessage(ui::msg::kSize, CLoginDialog::kSizeRestored, ui::PointToLParam({300, 400}));
  EXPECT_FALSE(dialog_->IsMinimized());
  EXPECT_EQ(dynamic_cast<CMultipageView&>(dialog_->Container()).GetSize(), (ui::Size{300, 400}));
}

class LoginDialogScreenshotTest : public LoginDialogTest, public ::testing::WithParamInterface<int> {};

// The upgrade notice and the invalid page inside the dialog at the scale.
TEST_P(LoginDialogScreenshotTest, PagesFillTheDialog) {
  const int percent = GetParam();
  Start(percent);
  dialog_->ShowAndActivate();
  const ui::Size client = ScaledSize(362, 486);
  for (int id : {kUpgradeRequiredPage, kDevicesPage}) {
    SCOPED_TRACE(id);
    dialog_->Container().ShowPage(id);
    ui::MessageLoop::PumpUntil([] { return false; }, 200ms);
    auto shot = dialog_->PrintToImage();
    ASSERT_NE(shot, nullptr);
    gui_app_testing::KeepScreenshot(*shot, std::string(id == kDevicesPage ? "login-invalid-" : "login-upgrade-") +
                                               std::to_string(percent));
    const ui::ColorRef background = id == kDevicesPage ? InvalidPage::kBackground : CBaseErrorPage::kBackground;
    EXPECT_TRUE(ui::testing::Near(shot->PixelAt(2, 2), background, 2));
    EXPECT_TRUE(ui::testing::Near(shot->PixelAt(client.cx - 3, client.cy - 3), background, 2)) << "to the corner";
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, LoginDialogScreenshotTest, ::testing::Values(100, 150));

}  // namespace
