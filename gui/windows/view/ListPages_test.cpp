// The devices and activity pages in a main container under the test's own
// display, on a real model with the lists' recording controller: what they
// keep across page changes, their modes, banners, layout and events, and
// screenshots at 100 % and 150 % with colour and position probes.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/list/testing/FakeListController.h"
#include "gui/windows/model/testing/ModelForTests.h"
#include "gui/windows/utils/UserPreferences.h"
#include "gui/windows/view/ActivityPage.h"
#include "gui/windows/view/DevicesPage.h"
#include "gui/windows/view/ModelPageSources.h"
#include "gui/windows/view/MultipageView.h"
#include "gui/windows/view/PageEvents.h"
#include "gui/windows/view/SplashPage.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/RecordingShell.h"
#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using tarvo::gui::Testing::FakeListController;

// The pages' host over the lists' recording controller and its model.
class TestHost : public IPagesHost {
 public:
  tarvo::gui::IListController& Lists() override { return lists; }
  IBannerSource& Banners() override { return banners; }
  IOfflineNodesSource& OfflineNodes() override { return offline; }
  ui::Shell& Shell() override { return shell; }
  ui::Wnd* CommandTarget() override { return nullptr; }
  void AddCallback(const std::string& event_id, const std::string& key, std::function<void()> callback) override {
    calls.push_back("add " + event_id + " " + key);
    lists.model.AddBannersChangedCallback(key, lists.tasks->WrapForGuiThread(std::move(callback)));
  }
  void RemoveCallback(const std::string& event_id, const std::string& key) override {
    calls.push_back("remove " + event_id + " " + key);
    lists.model.RemoveBannersChangedCallback(key);
  }

  FakeListController lists;
  CModelBannerSource banners{lists.model};
  UserPreferences preferences;
  CModelOfflineNodesSource offline{&lists.model, preferences};
  ui::testing::RecordingShell shell;
  std::vector<std::string> calls;
};

class MenuHost : public IMenuPanelHost {
 public:
  bool HasActivity() override { return false; }
  bool IsOnline() override { return true; }
  void ShowSettingsMenu(ui::Point) override {}
  void ShowOptionsMenu(ui::Point) override {}
  void ShowActivityPage() override {}
  void RunShareDialog() override {}
};

struct ListPagesSink : IPageEventSink {
  std::vector<std::pair<int, int>> events;
  void OnPageEvent(int page, int code, const tarvo::CVariantsMap*) override { events.emplace_back(page, code); }
};

class ListPagesTest : public ui::testing::WindowTest {
 protected:
  void Start(int percent, bool menu_panel = false) {
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    SetScreenScale(ScreenScale::FromDpi(96 * percent / 100, 96 * percent / 100));
    tarvo::gui::Testing::StoreMixedTree(host_.lists.model);
    const ui::Size size = ScaledSize(360, 480);
    ASSERT_TRUE(parent_.Create(nullptr, {0, 0, size.cx, size.cy}, ui::style::kVisible, u"pages"));
    view_ = std::make_unique<CMultipageView>(CMultipageView::PageMakers{
        {kSplashPage, [] { return std::make_shared<CSplashPage>([] { return true; }); }},
        {kDevicesPage, [this] { return std::make_shared<CDevicesPage>(host_); }},
        {kActivityPage, [this] { return std::make_shared<CActivityPage>(host_); }}});
    view_->controller = &sink_;
    if (menu_panel) {
      view_->EnableMenuPanel();
      view_->SetMenuPanelSource({[this] { return std::make_shared<CMenuPanel>(1, menu_host_); }, nullptr});
    }
    view_->Create(&parent_);
    view_->SetSize(parent_.GetClientRect().GetSize());
  }
  void TearDown() override {
    view_.reset();
    parent_.DestroyWindow();
    SetScreenScale(ScreenScale{});
    WindowTest::TearDown();
  }
  // Runs the window thread's messages and queued tasks for a while.
  void Pump(std::chrono::milliseconds time = 100ms) {
    ui::MessageLoop::PumpUntil(
        [this] {
          while (host_.lists.tasks->ProcessTasks(1)) {
          }
          return false;
        },
        time);
  }
  std::shared_ptr<ui::Image> Screenshot(const std::string& name) {
    Pump(200ms);
    auto shot = parent_.PrintToImage();
    if (shot) gui_app_testing::KeepScreenshot(*shot, name);
    return shot;
  }
  CDevicesPage& Devices() { return dynamic_cast<CDevicesPage&>(*view_->CurrentPage()); }
  CActivityPage& Activity() { return dynamic_cast<CActivityPage&>(*view_->CurrentPage()); }
  // A child's place in its page (window rects are in the parent's client
  // coordinates).
  static ui::Rect RectOf(ui::Wnd& window, ui::Wnd& page) {
    EXPECT_EQ(window.GetParent(), &page);
    return window.GetWindowRect();
  }

  // The host's preferences are the user's settings: they go to this
  // machine root, never to the real user's.
  velmora::test::ScopedMachineRoot machine_;
  ui::testing::RecordingWnd parent_;
  TestHost host_;
  MenuHost menu_host_;
  std::unique_ptr<CMultipageView> view_;
  ListPagesSink sink_;
};

// The devices page keeps its list, selection and scroll position while
// another page is shown, follows the banners only while visible, and shows
// a banner that came while it was hidden as soon as it is back.
TEST_F(ListPagesTest, DevicesPageKeepsItsListAndFollowsBannersWhileShown) {
  Start(100);
  view_->ShowPageWithMode(kDevicesPage, 0);
  Pump();
  CDevicesPage* page = &Devices();
  page->List().SelectItemById(u"R|r-free");
  page->ScrollWindow().ScrollTo({0, 40});
  const CPoint scrolled = page->ScrollWindow().GetScrollPosition();
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"add BannersChanged CDevicePage"}));

  view_->ShowPage(kActivityPage);
  EXPECT_EQ(host_.calls.back(), "remove BannersChanged CDevicePage");
  host_.lists.model.AddBanner({"b1", "Maintenance tonight", "", 1});
  Pump();
  EXPECT_TRUE(page->Banners().Banners().empty()) << "not followed while hidden";

  view_->ShowPage(kDevicesPage);
  ASSERT_EQ(&Devices(), page) << "the cached page";
  ASSERT_NE(page->List().GetSelectedItem(), nullptr);
  EXPECT_EQ(page->List().GetSelectedItem()->GetId(), u"R|r-free");
  EXPECT_EQ(page->ScrollWindow().GetScrollPosition(), scrolled);
  ASSERT_EQ(page->Banners().Banners().size(), 1u) << "reloaded when shown";
  host_.lists.model.AddBanner({"b2", "Second", "", 0});
  Pump();
  EXPECT_EQ(page->Banners().Banners().size(), 2u) << "followed while shown";
}

// Modes: 10 rebuilds the rows, 5 edits the selected row (none selected: the
// list ends the edit at once), others are only kept; Show takes the mode of
// the page it replaces.
TEST_F(ListPagesTest, DevicesPageModes) {
  Start(100);
  view_->ShowPage(kDevicesPage);
  Pump();
  // A published tree reaches the rows only through a rebuild.
  ASSERT_NE(Devices().List().FindRow(u"R"), nullptr);
  auto tree = host_.lists.model.LockNodeTree();
  tree->RemoveNode(u"R");
  host_.lists.model.StoreNodeTree(tree);
  view_->SetPageMode(kDevicesPage, 10);
  EXPECT_EQ(Devices().List().FindRow(u"R"), nullptr) << "rows made again";
  EXPECT_EQ(Devices().GetPageMode(), 10);
  host_.lists.calls.clear();
  view_->SetPageMode(kDevicesPage, 5);
  EXPECT_EQ(host_.lists.calls, (std::vector<std::string>{"EndModal"})) << "no row selected";
  view_->SetPageMode(kDevicesPage, 6);
  EXPECT_EQ(view_->GetPageMode(kDevicesPage), 6);

  view_->ShowPage(kSplashPage);
  view_->SetPageMode(kSplashPage, 4);
  view_->ShowPage(kDevicesPage);
  EXPECT_EQ(Devices().GetPageMode(), 4) << "the mode of the page replaced";
}

// Banners push the list down by their height and give the room back when
// they close; the offline-nodes strip, when shown, gets room under the list.
TEST_F(ListPagesTest, DevicesPageLaysOutBannersListAndOfflineStrip) {
  Start(100);
  view_->ShowPage(kDevicesPage);
  Pump();
  CDevicesPage& page = Devices();
  const ui::Size size = page.GetClientRect().GetSize();
  EXPECT_EQ(RectOf(page.ScrollWindow(), page), (ui::Rect{0, 0, size.cx, size.cy}));

  page.ShowError(u"Something went wrong");
  Pump();
  const int banner_bottom = page.Banners().GetBottom();
  ASSERT_GT(banner_bottom, 0);
  EXPECT_EQ(RectOf(page.ScrollWindow(), page), (ui::Rect{0, banner_bottom, size.cx, size.cy}));
  page.Banners().SendMessage(ui::msg::kCommand, ui::CommandWParam(page.Banners().Banners()[0]->CommandId(), 0));
  Pump();
  EXPECT_EQ(RectOf(page.ScrollWindow(), page).top, 0) << "closed: the list moves back up";

  host_.preferences.SetViewDevFilter(UserPreferences::kAllDevices);
  view_->RefreshPage(kDevicesPage);
  Pump();
  ASSERT_TRUE(page.OfflineNodes().IsWindowVisible()) << "node Q is offline without devices";
  const ui::Rect strip = RectOf(page.OfflineNodes(), page);
  EXPECT_EQ(strip.bottom, size.cy);
  EXPECT_EQ(RectOf(page.ScrollWindow(), page).bottom, strip.top) << "the strip covers no row";

  view_->SetSize({size.cx + 100, size.cy - 50});
  Pump();
  EXPECT_EQ(RectOf(page.ScrollWindow(), page).Width(), size.cx + 100) << "full width after a resize";
}

// Done flags every entry as seen, rebuilds and asks for the usual page;
// clear only asks for the log to be cleared.
TEST_F(ListPagesTest, ActivityButtonsSendTheirEvents) {
  Start(100);
  host_.lists.model.AddActivity(2, u"Connected to R");
  host_.lists.model.AddActivity(1, u"Could not share");
  view_->ShowPage(kActivityPage);
  Pump();
  auto unseen = [this] {
    int count = 0;
    const auto entries = host_.lists.model.GetActivities();
    for (const auto& entry : *entries) {
      if (!tarvo::gui::ToSpecialInfoActivity(entry)->done) ++count;
    }
    return count;
  };
  EXPECT_EQ(unseen(), 2);
  Activity().SendMessage(ui::msg::kCommand, ui::CommandWParam(CActivityPage::kClearId, 0));
  EXPECT_EQ(sink_.events, (std::vector<std::pair<int, int>>{{17, 45066}}));
  EXPECT_EQ(unseen(), 2) << "the page itself clears nothing";
  Activity().SendMessage(ui::msg::kCommand, ui::CommandWParam(CActivityPage::kDoneId, 0));
  EXPECT_EQ(sink_.events.back(), std::make_pair(17, 45058));
  EXPECT_EQ(unseen(), 0);

  host_.lists.model.ClearActivities();
  Pump();
  Activity().SendMessage(ui::msg::kCommand, ui::CommandWParam(CActivityPage::kDoneId, 0));
  EXPECT_EQ(sink_.events.size(), 3u) << "done without entries still asks for the page";
}

// A very short window keeps the 38 px header and the 44 px footer; the list
// gets what is left, down to the scroll window's own minimum.
TEST_F(ListPagesTest, ActivityHeaderAndFooterKeepTheirHeight) {
  Start(100);
  view_->ShowPage(kActivityPage);
  for (int height : {480, 100, 60}) {
    SCOPED_TRACE(height);
    view_->SetSize({360, height});
    CActivityPage& page = Activity();
    EXPECT_EQ(page.Header().GetSize().cy, CActivityPage::kHeaderHeight);
    EXPECT_EQ(page.Footer().GetSize().cy, CActivityPage::kFooterHeight);
    EXPECT_EQ(page.ScrollWindow().GetSize().cy,
              std::max(page.ScrollWindow().GetMinSize().cy, height - 38 - 44 - 2 * ScaleY(1)));
  }
}

class ListPageScreenshotTest : public ListPagesTest, public ::testing::WithParamInterface<int> {};

// The devices page under the menu panel: no gap colour anywhere, the list's
// background below the rows, an error banner on top.
TEST_P(ListPageScreenshotTest, DevicesPageAtItsPlaces) {
  const int percent = GetParam();
  Start(percent, true);
  view_->ShowPage(kDevicesPage);
  Pump();
  auto panel = view_->GetMenuPanel();
  ASSERT_NE(panel, nullptr);
  ASSERT_GT(panel->GetBottom(), 0) << "shown with the devices page";
  EXPECT_EQ(Devices().GetWindowRect().top, panel->GetBottom())
      << "the page directly below the panel";
  Devices().ShowError(u"Could not connect");
  auto shot = Screenshot("devices-" + std::to_string(percent));
  ASSERT_NE(shot, nullptr);
  const int w = ScaleX(360);
  const int h = ScaleY(480);
  bool gap = false;
  for (int y = 0; y < h && !gap; y += 3) {
    for (int x = 0; x < w && !gap; x += 3) gap = ui::testing::Near(shot->PixelAt(x, y), CDevicesPage::kGapColor, 8);
  }
  EXPECT_FALSE(gap) << "the list and banners cover the page";
  const ui::Rect list = RectOf(Devices().ScrollWindow(), Devices());
  EXPECT_EQ(list, (ui::Rect{0, Devices().Banners().GetBottom(), w, h - panel->GetBottom()}))
      << "the list from the banner's bottom to the page's, full width";
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(1, panel->GetBottom() / 2), CMenuPanel::kLeftColor, 40))
      << "the menu panel on top";
  const int banner_y = panel->GetBottom() + Devices().Banners().GetBottom() / 2;
  EXPECT_FALSE(ui::testing::Near(shot->PixelAt(w / 3, banner_y), CDevicesPage::kListBackground, 8))
      << "the error banner above the list";

  // A wider and shorter window: the panel stays on top across the width,
  // the page directly below it.
  view_->SetSize({w + 80, h - 60});
  Pump();
  EXPECT_EQ(panel->GetSize().cx, w + 80);
  EXPECT_EQ(Devices().GetWindowRect(), (ui::Rect{0, panel->GetBottom(), w + 80, h - 60}));

  view_->ShowPage(kActivityPage);
  EXPECT_EQ(panel->GetBottom(), 0) << "hidden with any other page";
  EXPECT_EQ(Activity().GetWindowRect().top, 0) << "the page takes the panel's room";
  view_->ShowPage(kSplashPage);
  EXPECT_GT(panel->GetBottom(), 0) << "shown with the splash page again";
}

// The activity page: white header with the title in the middle, the lines
// in their grey, the list background and the footer with its button.
TEST_P(ListPageScreenshotTest, ActivityPageAtItsPlaces) {
  const int percent = GetParam();
  Start(percent);
  host_.lists.model.AddActivity(2, u"Connected to R");
  view_->ShowPage(kActivityPage);
  auto shot = Screenshot("activity-" + std::to_string(percent));
  ASSERT_NE(shot, nullptr);
  CActivityPage& page = Activity();
  const int w = ScaleX(360);
  const int h = ScaleY(480);
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(2, 2), CActivityPage::kHeaderColor, 2)) << "white header";
  // The header and footer are 38 and 44 px high unless their buttons need
  // more (at 150 %).
  const int header = page.Header().GetSize().cy;
  const int footer = page.Footer().GetSize().cy;
  EXPECT_EQ(header, std::max(38, page.DoneButton().GetMinSize().cy));
  EXPECT_EQ(footer, std::max(44, page.ClearButton().GetMinSize().cy));
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(w / 4, header), CActivityPage::kLineColor, 2)) << "line under the header";
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(w / 4, h - footer - ScaleY(1)), CActivityPage::kLineColor, 2))
      << "line above the footer";
  EXPECT_TRUE(ui::testing::Near(shot->PixelAt(2, h - 3), CActivityPage::kBackground, 2)) << "footer";
  const CSize title = page.Title().GetSize();
  EXPECT_NEAR(page.Title().GetPosition().x + title.cx / 2, w / 2, 1) << "title centred on the page";
  EXPECT_GE(page.Title().GetPosition().y, 0);
  EXPECT_LE(page.Title().GetPosition().y + title.cy, header) << "inside the header";
  const ui::Rect done = RectOf(page.DoneButton(), page);
  EXPECT_EQ(done.right, w - 4);
  const ui::Rect clear = RectOf(page.ClearButton(), page);
  EXPECT_NEAR((clear.left + clear.right) / 2, w / 2, 1) << "clear button centred";
  EXPECT_GE(clear.top, h - footer);
  EXPECT_LE(clear.bottom, h);
}

INSTANTIATE_TEST_SUITE_P(Scales, ListPageScreenshotTest, ::testing::Values(100, 150));

}  // namespace
