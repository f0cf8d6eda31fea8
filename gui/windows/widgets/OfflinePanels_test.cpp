/*
 * Checks the offline note, the strip and the banner. The note's layout and painting are tested
 * without a window, against a fixed-width text measurer and single pixels of the rendered image.
 * The other window tests create real children of a frame that counts the messages it receives.
 * Posted messages arrive later, so these tests pump until the expected state or count is reached,
 * whereas sent messages can be checked at once.
 */
#include <gtest/gtest.h>

#include "gui/windows/Fonts.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/OfflinePanels.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"
#include "gui/windows/widgets/testing/WindowFixture.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using namespace widgets_testing;

class OfflineNoteTest : public HeadlessWidgetTest {};

TEST_F(OfflineNoteTest, NotePaintsItsTwoAreasAndWrapsItsText) {
  // Makes the wrapping independent of installed fonts: 44 letters of 7 pixels fit into 314, and
  // five lines of 16 give the height of 80.
  auto previous = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(7, 16));
  MWOfflineConnNote note;
  note.InitContent();
  // At 7 pixels a letter, the note's words wrap to five lines inside 314.
  EXPECT_EQ(note.TextSize(), (CSize{314, 80}));
  EXPECT_EQ(note.TextPosition(), (CPoint{(424 - 80 - 314) / 2 + 80, 16}));
  // The layout is already stored in the note, so the shared measurer can go back before painting.
  // The checks above are EXPECTs, which do not leave the test, so a failed one cannot skip this
  // step.
  SetFontMeasurer(previous);
  const auto image = Render({424, 100}, [&](auto& canvas) { note.OnDraw(canvas, {0, 0, 424, 100}); });
  ExpectColor(*image, 2, 2, 0xCECECE, "icon area");
  ExpectColor(*image, 420, 96, 0xD5D5D5, "text area");
  const CSize icon = GetImageCache().GetImage(1094)->GetSize();
  // Probes the middle of the centred icon, whose top is at 22; the pixel must differ from the
  // area's grey.
  EXPECT_FALSE(platform::ui::testing::Near(image->PixelAt((80 - icon.cx) / 2 + icon.cx / 2, 22 + icon.cy / 2), 0xCECECE, 2))
      << "the icon";
}

class FakeOffline : public IOfflineNodesSource {
 public:
  // The defaults describe a visible strip that offers to show the nodes; the test then changes one
  // answer at a time.
  int filter = 1;
  bool show = false;
  bool model = true;
  bool offline_node = true;
  int GetViewDevFilter() override { return filter; }
  bool GetShowOfflineNodes() override { return show; }
  bool HasModel() override { return model; }
  bool HasOfflineOwnNodeWithoutDevices() override { return offline_node; }
};

class OfflineWindowsTest : public WidgetWindowTest {};

TEST_F(OfflineWindowsTest, NoteLinkAsksToDisconnectAllUntilDisabled) {
  MWOfflineConnNote note;
  ASSERT_TRUE(note.Create(&frame_));
  EXPECT_FALSE(note.IsWindowVisible()) << "the page shows it";
  note.ShowWindow(true);
  CHyperlink& link = note.Link();
  // The literal 5 matches ScaleY(5) only at unscaled size.
  EXPECT_EQ(link.GetPosition().y, note.TextPosition().y + note.TextSize().cy + 5);
  // The mouse needs a target, so the test waits until the link has a width on screen.
  ASSERT_TRUE(Pump([&] { return link.GetScreenRect().Width() > 0; }));
  input_.MoveTo(link, {3, 3});
  input_.LeftDown();
  input_.LeftUp();
  ASSERT_TRUE(Pump([&] { return frame_.Count(UWM_OFFLINE_DISCONNECT_ALL, 0) == 1; }));
  note.SetLinkEnabled(false);
  EXPECT_EQ(link.TextColor(kLookDisabled), link.TextColor(kLookNormal)) << "the disabled link keeps its look";
  EXPECT_FALSE(link.IsWindowEnabled());
}

TEST_F(OfflineWindowsTest, NodesPanelFollowsFilterAndSetting) {
  FakeOffline source;
  OfflineNodesPanel panel(&source, &frame_);
  ASSERT_TRUE(panel.Create(&frame_));
  // Creation runs UpdateState itself, so visibility and text are right before the test calls it.
  EXPECT_TRUE(panel.IsWindowVisible());
  EXPECT_EQ(panel.Link().GetText(), u"Show offline nodes");
  source.show = true;
  panel.UpdateState();
  EXPECT_EQ(panel.Link().GetText(), u"Hide offline nodes");
  // The node is still reported as offline here, so the filter alone hides the strip.
  source.filter = 2;
  panel.UpdateState();
  EXPECT_FALSE(panel.IsWindowVisible()) << "hidden under any other filter";
  source.filter = 1;
  source.offline_node = false;
  panel.UpdateState();
  EXPECT_FALSE(panel.IsWindowVisible());
  // offline_node stays false, so it is the absent model alone that brings the strip back.
  source.model = false;
  panel.UpdateState();
  EXPECT_TRUE(panel.IsWindowVisible()) << "without a model it offers the switch";
  // Code 0 with the link's id stands for the click, so no mouse input is needed. The command to
  // the frame is posted, hence the pump below.
  panel.SendMessage(platform::ui::msg::kCommand, platform::ui::CommandWParam(OfflineNodesPanel::kLinkId, 0));
  ASSERT_TRUE(Pump([&] { return frame_.Count(platform::ui::msg::kCommand, platform::ui::CommandWParam(32810, 0)) == 1; }));
}

}  // namespace

#include "gui/windows/widgets/OfflineBanner.h"
#include "platform/ui/testing/RecordingShell.h"

namespace {

using namespace widgets_testing;

// A reversed pair or a single marker must leave the text exactly as it was, markers included.
TEST(OfflineBannerMarkupTest, TurnsTheMarkersIntoTheContactLinkOnlyInOrder) {
  EXPECT_EQ(OfflineBanner::BodyMarkup(u"Check or {url}contact us.{/url}"),
            u"Check or <u><a href=\"APP:UWM_CLICK_CONTACT_SUPPORT\">contact us.</a></u>");
  EXPECT_EQ(OfflineBanner::BodyMarkup(u"{/url}reversed{url}"), u"{/url}reversed{url}");
  EXPECT_EQ(OfflineBanner::BodyMarkup(u"only {url} one"), u"only {url} one");
}

class OfflineBannerTest : public WidgetWindowTest {};

TEST_F(OfflineBannerTest, ContactLinkOpensTheContactsPage) {
  platform::ui::testing::RecordingShell shell;
  OfflineBanner banner(shell, u"https://velmora.example/contacts");
  ASSERT_TRUE(banner.Create(&frame_));
  EXPECT_GE(banner.GetSize().cy, 104);
  EXPECT_EQ(banner.GetSize().cx, 484);
  // SendMessage returns after the banner has handled the message, so the recorded address can be
  // compared without pumping.
  banner.SendMessage(UWM_CLICK_CONTACT_SUPPORT);
  EXPECT_EQ(shell.opened, (std::vector<std::u16string>{u"https://velmora.example/contacts"}));
  ASSERT_TRUE(Pump([&] { return banner.GetClientRect().Width() == 484; }));
  EXPECT_TRUE(platform::ui::testing::Near(banner.PrintToImage()->PixelAt(3, 3), 0x6F6FFF, 2));
}

}  // namespace
