/*
 * Tests the menu bar in two ways. The headless cases build the layout without a window and check
 * positions, images and rendered pixels. The window case creates a real panel, sends mouse input
 * and pumps messages until a fake host has counted the expected call.
 */
#include <gtest/gtest.h>

#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/MenuPanel.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"
#include "gui/windows/widgets/testing/WindowFixture.h"

namespace {

using namespace widgets_testing;

// Answers the panel's questions from two flags that a test may change at any time, and counts each
// request so that a test can tell one call from none or several.
class FakeHost : public IMenuPanelHost {
 public:
  bool activity = true;
  bool online = true;
  int settings_menus = 0, options_menus = 0, activity_pages = 0, share_dialogs = 0;
  bool HasActivity() override { return activity; }
  bool IsOnline() override { return online; }
  void ShowSettingsMenu(platform::ui::Point) override { ++settings_menus; }
  void ShowOptionsMenu(platform::ui::Point) override { ++options_menus; }
  void ShowActivityPage() override { ++activity_pages; }
  void RunShareDialog() override { ++share_dialogs; }
};

class MenuPanelTest : public HeadlessWidgetTest {};

TEST_F(MenuPanelTest, BarShadesFromItsStartingColourAndPlacesItsButtons) {
  FakeHost host;
  CMenuPanel panel(1, host);
  // The width has to be set before BuildLayout, which keeps it and replaces the zero height with
  // the layout's minimum.
  panel.SetSize({360, 0});
  panel.BuildLayout();
  EXPECT_EQ(panel.GetSize().cy, 38);
  const auto image = Render(panel.GetSize(), [&](auto& canvas) { panel.OnDraw(canvas, {0, 0, 360, 38}); });
  // With a width of 360 the columns run from 0 to 359, so these two samples are the outermost ones
  // of the gradient.
  ExpectColor(*image, 0, 1, CMenuPanel::kLeftColor, "gradient start");
  ExpectColor(*image, 359, 1, CMenuPanel::kRightColor, "gradient end");
  const int settings_width = GetImageCache().GetImage(1137)->GetSize().cx;
  EXPECT_EQ(panel.Button(CMenuPanel::kSettings).GetPosition().x, 12);
  EXPECT_EQ(panel.Button(CMenuPanel::kActivity).GetPosition().x, 12 + settings_width + 12);
  auto& options = panel.Button(CMenuPanel::kOptions);
  // The position is the left edge, so adding the button's width gives its right edge: 348, which
  // leaves the 12-pixel margin.
  EXPECT_EQ(panel.Button(CMenuPanel::kOptions).GetPosition().x + options.GetMinSize().cx, 360 - 12);
  EXPECT_EQ(panel.Button(CMenuPanel::kActivity).ImageFor({}), GetImageCache().GetImage(1131))
      << "activity entries exist";
}

TEST_F(MenuPanelTest, NumberZeroHasNoShareOrOptionsButton) {
  FakeHost host;
  CMenuPanel panel(0, host);
  panel.SetSize({360, 0});
  panel.BuildLayout();
  EXPECT_FALSE(panel.IsFullVariant());
  EXPECT_EQ(panel.Button(CMenuPanel::kShare).ImageFor({}), nullptr) << "never set up";
}

class MenuPanelWindowTest : public WidgetWindowTest {};

TEST_F(MenuPanelWindowTest, ButtonsOpenMenusPagesAndTheShareDialog) {
  FakeHost host;
  auto panel = std::make_shared<CMenuPanel>(1, host);
  int resized = 0;
  ASSERT_TRUE(panel->Create({0, 0}, 360, &frame_));
  panel->SetResizeCallback([&] { ++resized; });
  EXPECT_EQ(resized, 0) << "the callback runs later";
  // The request is a posted message, so the counter can only rise once messages are pumped.
  ASSERT_TRUE(Pump([&] { return resized >= 1; }));

  // Clicks the middle of a button through simulated input. The resulting command arrives through
  // the message loop, which is why each click is followed by a pump.
  auto click = [&](CMenuPanel::ButtonId id) {
    auto& button = panel->Button(id);
    input_.MoveTo(button, {button.GetSize().cx / 2, button.GetSize().cy / 2});
    input_.LeftDown();
    input_.LeftUp();
  };
  click(CMenuPanel::kSettings);
  ASSERT_TRUE(Pump([&] { return host.settings_menus == 1; }));
  click(CMenuPanel::kActivity);
  ASSERT_TRUE(Pump([&] { return host.activity_pages == 1; }));
  // The fake host still reports activity here, so the changed image comes from the click alone.
  EXPECT_EQ(panel->Button(CMenuPanel::kActivity).ImageFor({}), GetImageCache().GetImage(1128))
      << "back to the images without activity";
  click(CMenuPanel::kShare);
  ASSERT_TRUE(Pump([&] { return host.share_dialogs == 1; }));
  click(CMenuPanel::kOptions);
  ASSERT_TRUE(Pump([&] { return host.options_menus == 1; }));

  host.online = false;
  panel->OnOnlineChanged();
  EXPECT_FALSE(panel->Button(CMenuPanel::kShare).IsWindowEnabled());
  host.online = true;
  panel->OnOnlineChanged();
  EXPECT_TRUE(panel->Button(CMenuPanel::kShare).IsWindowEnabled());

  panel->SetVisible(false);
  // The panel keeps its size while hidden; the bottom is 0 because of the visibility flag.
  EXPECT_EQ(panel->GetBottom(), 0);
}

}  // namespace
