// The pages under the test's own display: their timers and texts, and
// screenshots at 100 % and 150 % in the build folder with colour probes.
#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/view/ErrorPages.h"
#include "gui/windows/view/InvalidPage.h"
#include "gui/windows/view/MultipageView.h"
#include "gui/windows/view/PageEvents.h"
#include "gui/windows/view/SplashPage.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

// Keeps the events in arrival order as (page, code) pairs. The params are dropped, so no test here
// can check them.
struct Sink : IPageEventSink {
  std::vector<std::pair<int, int>> events;
  void OnPageEvent(int page, int code, const tarvo::CVariantsMap*) override { events.emplace_back(page, code); }
};

// A parent of the main window's client size with a main container in it,
// at a screen scale.
class PagesTest : public ui::testing::WindowTest {
 protected:
  // The scale is set before anything is measured or created, because the parent's size and the
  // pages' layout both go through it: 150 becomes 144 DPI, and the client area 540 by 720. A
  // failed ASSERT in here leaves only this function, and the test body runs on.
  void Start(int percent) {
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    SetScreenScale(ScreenScale::FromDpi(96 * percent / 100, 96 * percent / 100));
    const ui::Size size = ScaledSize(360, 480);
    ASSERT_TRUE(parent_.Create(nullptr, {0, 0, size.cx, size.cy}, ui::style::kVisible, u"pages"));
    // The makers capture the fixture, so a test can change default_size_ or busy_ after Start and
    // the pages see the new value when they next ask.
    view_ = std::make_unique<CMultipageView>(CMultipageView::PageMakers{
        {kSplashPage, [this] { return std::make_shared<CSplashPage>([this] { return default_size_; }); }},
        {kNoServicePage, [this] { return std::make_shared<CNoServicePage>([this] { return busy_; }, nullptr); }},
        {kOfflinePage, [] { return std::make_shared<COfflinePage>(nullptr); }},
        {kUpgradeRequiredPage, [] { return std::make_shared<CRequiredSoftwareUpgradePage>(nullptr); }}});
    // Attached before Create, so the sink is already in place when the start page comes up.
    view_->controller = &sink_;
    view_->Create(&parent_);
    view_->SetSize(parent_.GetClientRect().GetSize());
  }
  // The view goes before the parent window it sits in and before sink_, to which it holds a
  // pointer; left to the destructors, sink_ would go first, being declared later. The scale
  // outlives the test, so it is put back for the next one.
  void TearDown() override {
    view_.reset();
    parent_.DestroyWindow();
    SetScreenScale(ScreenScale{});
    WindowTest::TearDown();
  }
  // The condition is never true, so the loop runs for the whole 200 ms and pending paints get done
  // before the picture is taken. The result can be null, which callers check before they probe
  // pixels.
  std::shared_ptr<ui::Image> Screenshot(const std::string& name) {
    ui::MessageLoop::PumpUntil([] { return false; }, 200ms);
    auto shot = parent_.PrintToImage();
    if (shot) gui_app_testing::KeepScreenshot(*shot, name);
    return shot;
  }
  // Works only while the splash page is the current one; on another page the reference cast throws
  // std::bad_cast.
  CSplashPage& Splash() { return dynamic_cast<CSplashPage&>(*view_->CurrentPage()); }

  ui::testing::RecordingWnd parent_;
  std::unique_ptr<CMultipageView> view_;
  Sink sink_;
  bool default_size_ = true;
  bool busy_ = false;
};

// The heartbeat: 1.5 s when shown, 5 s in mode 6, restarted only by mode 6,
// gone when hidden; each tick is one page event 45080 of page 8.
TEST_F(PagesTest, SplashBeatsAtItsPeriodsWhileShown) {
  Start(100);
  ASSERT_EQ(view_->GetCurrentPageId(), kSplashPage) << "the start page";
  EXPECT_EQ(Splash().TimerPeriodMs(), 1500u);
  EXPECT_FALSE(Splash().Title().IsWindowVisible()) << "no title before a mode";

  // Each row gives an action, then the period and the total number of events expected after it.
  // The ticks are sent by hand, so no row has to wait. Mode 6 moves the period to 5000, and the
  // later mode 3 leaves it there because a timer is already running; mode 1 changes nothing, and
  // timer id 7 is not the heartbeat's.
  const struct {
    std::function<void()> step;
    unsigned period;
    size_t events;
  } steps[] = {
      {[&] { Splash().SendMessage(ui::msg::kTimer, CSplashPage::kTimerId); }, 1500, 1},
      {[&] { view_->SetPageMode(kSplashPage, 3); }, 1500, 1},
      {[&] { view_->SetPageMode(kSplashPage, 6); }, 5000, 1},
      {[&] { view_->SetPageMode(kSplashPage, 3); }, 5000, 1},
      {[&] { Splash().SendMessage(ui::msg::kTimer, CSplashPage::kTimerId); }, 5000, 2},
      {[&] { view_->SetPageMode(kSplashPage, 1); }, 5000, 2},
      {[&] { Splash().SendMessage(ui::msg::kTimer, 7); }, 5000, 2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    steps[i].step();
    EXPECT_EQ(Splash().TimerPeriodMs(), steps[i].period);
    EXPECT_EQ(sink_.events.size(), steps[i].events);
  }
  EXPECT_TRUE(Splash().Title().IsWindowVisible());
  EXPECT_EQ(sink_.events.front(), std::make_pair(8, 45080));

  // A real tick arrives within its period.
  view_->SetPageMode(kSplashPage, 3);
  // Mode 3 alone would keep the 5000 ms left by mode 6, as long as the wait below. Hiding and
  // showing restarts the timer at 1500 ms, so a tick fits well inside the 5 s.
  Splash().Hide();
  Splash().Show();
  const size_t before = sink_.events.size();
  EXPECT_TRUE(ui::MessageLoop::PumpUntil([&] { return sink_.events.size() > before; }, 5s));

  Splash().Hide();
  EXPECT_EQ(Splash().TimerPeriodMs(), 0u);
  const size_t hidden = sink_.events.size();
  // Stands for a tick that arrives after the timer was stopped: the page must drop it.
  Splash().SendMessage(ui::msg::kTimer, CSplashPage::kTimerId);
  EXPECT_EQ(sink_.events.size(), hidden) << "no beat while hidden";
}

TEST_F(PagesTest, SplashEscapeOnlyAfterTheWindowWasResized) {
  Start(100);
  constexpr unsigned kEscape = 0x1B;
  Splash().SendMessage(ui::msg::kKeyDown, kEscape);
  // Looks for the Escape code rather than an empty list, since heartbeats may be recorded too.
  EXPECT_TRUE(std::none_of(sink_.events.begin(), sink_.events.end(), [](auto e) { return e.second == 45058; }));
  // The page asks for the window's state at each key press, so the same page now lets Escape
  // through.
  default_size_ = false;
  Splash().SendMessage(ui::msg::kKeyDown, kEscape);
  EXPECT_EQ(sink_.events.back(), std::make_pair(8, 45058));
}

// The parameter is the screen scale in percent.
class PageScreenshotTest : public PagesTest, public ::testing::WithParamInterface<int> {};

// Each page at the scale: its background, and its parts at the places the
// page's layout gives them.
TEST_P(PageScreenshotTest, PagesAtTheirPlaces) {
  const int percent = GetParam();
  Start(percent);
  // Mode 3 makes the title visible; without it the ink would end at the icon and the check of the
  // lower edge would fail.
  view_->SetPageMode(kSplashPage, 3);
  auto splash = Screenshot("splash-" + std::to_string(percent));
  ASSERT_NE(splash, nullptr);
  EXPECT_TRUE(ui::testing::Near(splash->PixelAt(2, 2), CSplashPage::kBackground, 2));
  const CStaticText& title = Splash().Title();
  EXPECT_EQ(title.GetPosition().x, (ScaleX(360) - title.GetSize().cx) / 2) << "centred";
  EXPECT_EQ(Splash().Icon().GetPosition().y, ScaleY(172));
  EXPECT_EQ(title.GetPosition().y, Splash().Icon().GetBottom() + ScaleY(20));
  // The bounds of all pixels that differ from the background. At 150 % the icon's place is y =
  // 258, so the ink has to begin at 259 or higher up.
  const auto ink = ui::testing::InkBounds(*splash, CSplashPage::kBackground);
  ASSERT_TRUE(ink.has_value());
  EXPECT_LE(ink->top, ScaleY(172) + 1) << "the icon is drawn from its place down";
  EXPECT_GE(ink->bottom, title.GetBottom() - 2) << "and the title below it";

  // Page 11 is neither in this list nor among the makers in Start, and the cast below requires the
  // invalid page to come up in its place.
  view_->SetAllowedPages({14, 21, 22, 100});
  view_->ShowPage(kDevicesPage);
  auto invalid = Screenshot("invalid-" + std::to_string(percent));
  ASSERT_NE(invalid, nullptr);
  EXPECT_TRUE(ui::testing::Near(invalid->PixelAt(5, 5), InvalidPage::kBackground, 2));
  EXPECT_TRUE(ui::testing::Near(invalid->PixelAt(ScaleX(300), ScaleY(400)), InvalidPage::kBackground, 2))
      << "the page fills the container";
  auto& page = dynamic_cast<InvalidPage&>(*view_->CurrentPage());
  EXPECT_EQ(page.Title().GetPosition(), (ui::Point{30, 200})) << "fixed at every scale";
  EXPECT_EQ(page.Icon().GetPosition(), (ui::Point{30, 30}));
  // Searches the title's rectangle and stops both loops at the first hit. The tolerance of 60,
  // against 2 for the flat backgrounds, also accepts glyph pixels partly blended with the
  // background.
  bool yellow = false;
  const ui::Size title_size = page.Title().GetSize();
  for (int y = 200; y < 200 + title_size.cy && !yellow; ++y) {
    for (int x = 30; x < 30 + title_size.cx && !yellow; ++x) {
      yellow = ui::testing::Near(invalid->PixelAt(x, y), InvalidPage::kTitleColor, 60);
    }
  }
  EXPECT_TRUE(yellow) << "the title is drawn in yellow";
  const auto icon_ink = ui::testing::InkBounds(*invalid, InvalidPage::kBackground);
  ASSERT_TRUE(icon_ink.has_value());
  EXPECT_EQ(icon_ink->top, 30) << "the icon at (30, 30)";
}

// The message pages: icon, title, text and link centred at their places,
// the busy text chosen when the page is made, the Download button below
// the text's end.
TEST_P(PageScreenshotTest, MessagePagesAtTheirPlaces) {
  const int percent = GetParam();
  Start(percent);
  const struct {
    int id;
    bool busy;
    std::string name;
    int text_id;
  } pages[] = {
      {kNoServicePage, false, "no-service", IDSP_NO_SERVICE_TEXT},
      {kOfflinePage, false, "offline", IDSP_OFFLINE_TEXT},
      {kNoServicePage, true, "service-busy", IDSP_SERVICE_BUSY_TEXT},
      {kUpgradeRequiredPage, false, "upgrade", IDSP_PLEASE_DOWNLOAD},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    // Set before the page is shown, because the page picks its text when it is made; set later,
    // the third row would still find the no-service text.
    busy_ = p.busy;
    view_->ShowPage(kSplashPage);
    view_->ShowPage(p.id);
    auto& page = dynamic_cast<CBaseErrorPage&>(*view_->CurrentPage());
    EXPECT_EQ(page.Text().GetText(), TranslateId(p.text_id));
    auto shot = Screenshot(p.name + "-" + std::to_string(percent));
    ASSERT_NE(shot, nullptr);
    const int w = ScaleX(360);
    const int h = ScaleY(480);
    EXPECT_TRUE(ui::testing::Near(shot->PixelAt(2, 2), CBaseErrorPage::kBackground, 2));
    EXPECT_EQ(page.Icon().GetPosition(), (ui::Point{(w - page.Icon().GetSize().cx) / 2, ScaleY(120)}));
    EXPECT_EQ(page.Title().GetPosition().y, page.Icon().GetBottom() + ScaleY(24));
    EXPECT_EQ(page.Title().GetPosition().x, (w - page.Title().GetSize().cx) / 2);
    EXPECT_EQ(page.Text().GetPosition().y, page.Title().GetBottom() + ScaleY(8));
    CHyperlink& link = const_cast<CHyperlink&>(page.Link());
    // Measured from the bottom: the link ends at y = 450 at 100 % and at 675 at 150 %.
    EXPECT_EQ(link.GetPosition().y + link.GetSize().cy, h - ScaleY(30)) << "the link above the bottom edge";
    EXPECT_EQ(link.GetPosition().x, (w - link.GetSize().cx) / 2);
    const auto ink = ui::testing::InkBounds(*shot, CBaseErrorPage::kBackground);
    ASSERT_TRUE(ink.has_value());
    EXPECT_GE(ink->bottom, h - ScaleY(30) - 2) << "the link is drawn";
    // Only the upgrade page has a button; for the other pages the cast gives null and the block is
    // skipped.
    if (auto* upgrade = dynamic_cast<CRequiredSoftwareUpgradePage*>(&page)) {
      CMultilineText& text = upgrade->Text();
      // The button follows the height the wrapped text needs at the control's width, not the
      // control's own bottom. At 100 %, text at y = 300 needing 60 puts the button at 400.
      const CSize needed = text.CalcTextSize(text.GetText(), text.GetSize().cx, text.GetSize().cy);
      EXPECT_EQ(upgrade->ButtonTop(), text.GetPosition().y + needed.cy + ScaleY(40));
      const ui::Rect button = upgrade->Button().GetWindowRect();
      EXPECT_GE(button.Width(), ScaleX(120));
      EXPECT_EQ(button.left - page.GetWindowRect().left, (w - button.Width()) / 2) << "centred";
    }
  }
}

// The percentage is part of each screenshot's name, so the two runs keep separate pictures.
INSTANTIATE_TEST_SUITE_P(Scales, PageScreenshotTest, ::testing::Values(100, 150));

}  // namespace
