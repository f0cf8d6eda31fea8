// The pages under the test's own display: their timers and texts, and
// screenshots at 100 % and 150 % in the build folder with colour probes.
#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/images/DrawableImage.h"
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

struct Sink : IPageEventSink {
  std::vector<std::pair<int, int>> events;
  void OnPageEvent(int page, int code, const tarvo::CVariantsMap*) override { events.emplace_back(page, code); }
};

// A parent of the main window's client size with a main container in it,
// at a screen scale.
class PagesTest : public ui::testing::WindowTest {
 protected:
  void Start(int percent) {
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    SetScreenScale(ScreenScale::FromDpi(96 * percent / 100, 96 * percent / 100));
    const ui::Size size = ScaledSize(360, 480);
    ASSERT_TRUE(parent_.Create(nullptr, {0, 0, size.cx, size.cy}, ui::style::kVisible, u"pages"));
    view_ = std::make_unique<CMultipageView>(CMultipageView::PageMakers{
        {kSplashPage, [this] { return std::make_shared<CSplashPage>([this] { return default_size_; }); }}});
    view_->controller = &sink_;
    view_->Create(&parent_);
    view_->SetSize(parent_.GetClientRect().GetSize());
  }
  void TearDown() override {
    view_.reset();
    parent_.DestroyWindow();
    SetScreenScale(ScreenScale{});
    WindowTest::TearDown();
  }
  std::shared_ptr<ui::Image> Screenshot(const std::string& name) {
    ui::MessageLoop::PumpUntil([] { return false; }, 200ms);
    auto shot = parent_.PrintToImage();
    if (shot) gui_app_testing::KeepScreenshot(*shot, name);
    return shot;
  }
  CSplashPage& Splash() { return dynamic_cast<CSplashPage&>(*view_->CurrentPage()); }

  ui::testing::RecordingWnd parent_;
  std::unique_ptr<CMultipageView> view_;
  Sink sink_;
  bool default_size_ = true;
};

// The heartbeat: 1.5 s when shown, 5 s in mode 6, restarted only by mode 6,
// gone when hidden; each tick is one page event 45080 of page 8.
TEST_F(PagesTest, SplashBeatsAtItsPeriodsWhileShown) {
  Start(100);
  ASSERT_EQ(view_->GetCurrentPageId(), kSplashPage) << "the start page";
  EXPECT_EQ(Splash().TimerPeriodMs(), 1500u);
  EXPECT_FALSE(Splash().Title().IsWindowVisible()) << "no title before a mode";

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
  Splash().Hide();
  Splash().Show();
  const size_t before = sink_.events.size();
  EXPECT_TRUE(ui::MessageLoop::PumpUntil([&] { return sink_.events.size() > before; }, 5s));

  Splash().Hide();
  EXPECT_EQ(Splash().TimerPeriodMs(), 0u);
  const size_t hidden = sink_.events.size();
  Splash().SendMessage(ui::msg::kTimer, CSplashPage::kTimerId);
  EXPECT_EQ(sink_.events.size(), hidden) << "no beat while hidden";
}

TEST_F(PagesTest, SplashEscapeOnlyAfterTheWindowWasResized) {
  Start(100);
  constexpr unsigned kEscape = 0x1B;
  Splash().SendMessage(ui::msg::kKeyDown, kEscape);
  EXPECT_TRUE(std::none_of(sink_.events.begin(), sink_.events.end(), [](auto e) { return e.second == 45058; }));
  default_size_ = false;
  Splash().SendMessage(ui::msg::kKeyDown, kEscape);
  EXPECT_EQ(sink_.events.back(), std::make_pair(8, 45058));
}

class PageScreenshotTest : public PagesTest, public ::testing::WithParamInterface<int> {};

// Each page at the scale: its background, and its parts where the Part
// places them.
TEST_P(PageScreenshotTest, PagesAtTheirPlaces) {
  const int percent = GetParam();
  Start(percent);
  view_->SetPageMode(kSplashPage, 3);
  auto splash = Screenshot("splash-" + std::to_string(percent));
  ASSERT_NE(splash, nullptr);
  EXPECT_TRUE(ui::testing::Near(splash->PixelAt(2, 2), CSplashPage::kBackground, 2));
  const CStaticText& title = Splash().Title();
  EXPECT_EQ(title.GetPosition().x, (ScaleX(360) - title.GetSize().cx) / 2) << "centred";
  EXPECT_EQ(Splash().Icon().GetPosition().y, ScaleY(172));
  EXPECT_EQ(title.GetPosition().y, Splash().Icon().GetBottom() + ScaleY(20));
  const auto ink = ui::testing::InkBounds(*splash, CSplashPage::kBackground);
  ASSERT_TRUE(ink.has_value());
  EXPECT_LE(ink->top, ScaleY(172) + 1) << "the icon is drawn from its place down";
  EXPECT_GE(ink->bottom, title.GetBottom() - 2) << "and the title below it";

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

INSTANTIATE_TEST_SUITE_P(Scales, PageScreenshotTest, ::testing::Values(100, 150));

}  // namespace
