/*
 * Drives the banner panel as a child window of the fixture's frame, with a fake banner source and
 * a shell that records what it is asked to open. The tests fill source_.banners or show an own
 * message, act on the panel directly or by a command message, and then check the banner list, the
 * window's state and what the fakes recorded. Pixel values such as the bottom of 30 hold for an
 * unscaled display.
 */
#include <gtest/gtest.h>

#include <set>

#include "gui/windows/WindowMessages.h"
#include "gui/windows/widgets/BannersPanel.h"
#include "gui/windows/widgets/testing/WindowFixture.h"
#include "platform/ui/testing/RecordingShell.h"

namespace {

using namespace widgets_testing;

// Hands out whatever the test put in `banners`. Closing records the id without removing the entry,
// so a reload after a close would bring the banner back.
class FakeBanners : public IBannerSource {
 public:
  std::vector<SBanner> banners;
  std::vector<std::string> closed;
  std::vector<SBanner> GetBanners() override { return banners; }
  void CloseBanner(const std::string& id) override { closed.push_back(id); }
};

class BannersPanelTest : public WidgetWindowTest {
 protected:
  void SetUp() override {
    // Runs first because the panel is created as a child of frame_.
    WidgetWindowTest::SetUp();
    ASSERT_TRUE(panel_.Create({0, 0}, 400, &frame_));
  }
  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (const auto& banner : panel_.Banners()) ids.push_back(banner->Id());
    return ids;
  }
  // The source and shell are declared before the panel that refers to them, and so are destroyed
  // after it.
  FakeBanners source_;
  platform::ui::testing::RecordingShell shell_;
  CBannersPanel panel_{&source_, shell_};
};

TEST_F(BannersPanelTest, OwnMessagesReplaceEachOther) {
  panel_.ShowInfo(u"Saved");
  panel_.ShowInfo(u"Saved again");
  // A fatal check, since the next line indexes the list.
  ASSERT_EQ(panel_.Banners().size(), 1u);
  EXPECT_EQ(panel_.Banners()[0]->Text(), u"Saved again");
  panel_.ShowError(u"Failed");
  ASSERT_EQ(panel_.Banners().size(), 1u);
  EXPECT_EQ(panel_.Banners()[0]->Background(), 0x8787FFu);
  EXPECT_EQ(panel_.GetBottom(), 30);
  EXPECT_TRUE(panel_.IsWindowVisible());
}

TEST_F(BannersPanelTest, ReloadFollowsTheModelsOrderAndKeepsTheOwnBannerLast) {
  panel_.ShowInfo(u"Mine");
  source_.banners = {{"a", u"First", u"https://velmora.example/a", 2}, {"b", u"Second", u"", 0}};
  panel_.ReloadBanners();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b", ""}));
  const int a_command = panel_.Banners()[0]->CommandId();
  // Both order and content change for known ids. Banner a also loses its link, which is why its
  // tooltip at the end has no "Link:" line.
  source_.banners = {{"b", u"Second", u"", 0}, {"a", u"First, changed", u"", 1}};
  panel_.ReloadBanners();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(panel_.Banners()[1]->CommandId(), a_command) << "reordered, not recreated";
  EXPECT_EQ(panel_.Banners()[1]->Text(), u"First, changed");
  // Banner b is no longer listed, so the reload leaves it before the sentinel and drops it.
  source_.banners = {{"a", u"First, changed", u"", 1}};
  panel_.ReloadBanners();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(panel_.Banners()[0]->Tooltip(), u"First, changed");
}

TEST_F(BannersPanelTest, ClosingAModelBannerForgetsItInTheModel) {
  source_.banners = {{"a", u"Text", u"https://velmora.example/", 2}};
  panel_.ReloadBanners();
  ASSERT_EQ(panel_.Banners().size(), 1u);
  EXPECT_EQ(panel_.Banners()[0]->Tooltip(), u"Text\nLink: https://velmora.example/");
  // The notice is posted, so it reaches the frame only while messages are pumped.
  ASSERT_TRUE(Pump([&] { return frame_.Count(UWM_NOTIFICATION_CHANGED, 0) >= 1; }));
  frame_.seen.clear();
  // Stands for a click on the close button, whose control id is this command id.
  panel_.SendMessage(platform::ui::msg::kCommand, platform::ui::CommandWParam(panel_.Banners()[0]->CommandId(), 0));
  EXPECT_TRUE(panel_.Banners().empty());
  EXPECT_EQ(source_.closed, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(panel_.IsWindowVisible());
  ASSERT_TRUE(Pump([&] { return frame_.Count(UWM_NOTIFICATION_CHANGED, 0) == 1; }))
      << "the parent hears of the change even with no banner left";
}

// The link comes from the server: only web pages are opened.
TEST_F(BannersPanelTest, BannerLinkOpensOnlyWebAddresses) {
  struct Case {
    const char16_t* link;
    bool opened;
  } const kCases[] = {
      {u"https://velmora.example/news", true},
      {u"HTTP://velmora.example/", true},
      {u"mailto:someone@velmora.example", false},
      {u"file:///etc/passwd", false},
      {u"javascript:alert(1)", false},
      {u"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.link, c.link + std::char_traits<char16_t>::length(c.link)));
    shell_.opened.clear();
    source_.banners = {{"a", u"News", c.link, 1}};
    // The id is the same in each case, so one banner stays and only its content is replaced. The
    // point clicked lies inside the 400 by 30 strip.
    panel_.ReloadBanners();
    EXPECT_EQ(panel_.ClickAt({100, 10}), c.opened);
    EXPECT_EQ(shell_.opened.size(), c.opened ? 1u : 0u);
  }
}

// With every one of the 1000 command ids in use, no banner gets an id that
// another holds.
TEST_F(BannersPanelTest, RunningOutOfCommandIdsRefusesANewBanner) {
  // Ids 2 to 1000 and then 1 are handed out, which uses up the range.
  for (int i = 0; i < 1000; ++i) source_.banners.push_back({"id" + std::to_string(i), u"B", u"", 2});
  panel_.ReloadBanners();
  ASSERT_EQ(panel_.Banners().size(), 1000u);
  EXPECT_EQ(panel_.NewCommandId(), 0);
  // The last banner has a model id, so nothing is removed to make room; no command id is free and
  // the message is refused.
  panel_.ShowInfo(u"One too many");
  std::set<int> ids;
  for (const auto& banner : panel_.Banners()) ids.insert(banner->CommandId());
  EXPECT_EQ(ids.size(), panel_.Banners().size()) << "every id used once";
  EXPECT_EQ(panel_.Banners().size(), 1000u);
}

}  // namespace
