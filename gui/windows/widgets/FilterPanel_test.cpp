/*
 * Checks the texts the filter button builds from given counts, without a window, and then the
 * panel's menu, link and mouse handling in a window. FakeFilter plays the application: a test sets
 * its filter and counts, has the button update, and reads the labels back. The headless fixture
 * calls InitContent itself, because no creation message does so there.
 */
#include <gtest/gtest.h>

#include "gui/windows/Fonts.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/widgets/FilterPanel.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"
#include "gui/windows/widgets/testing/WindowFixture.h"

namespace {

using namespace widgets_testing;

class FakeFilter : public IFilterSource {
 public:
  int filter = 1;
  SNodeDeviceCounts counts;
  int GetViewDevFilter() override { return filter; }
  // The filter passed in is ignored, so a test has to set counts that suit the filter it chose.
  SNodeDeviceCounts CountNodesAndDevices(int) override { return counts; }
};

class FilterTextTest : public HeadlessWidgetTest {
 protected:
  void SetUp() override {
    HeadlessWidgetTest::SetUp();
    // Fixed character widths keep the sizes independent of real fonts. This has to come before
    // InitContent, which already measures the title, and TearDown puts the previous measurer back.
    previous_ = SetFontMeasurer(std::make_shared<platform::ui::FixedWidthTextMeasurer>(7, 16));
    button_.InitContent();
    button_.SetController(&source_);
  }
  void TearDown() override {
    SetFontMeasurer(previous_);
    HeadlessWidgetTest::TearDown();
  }
  std::shared_ptr<platform::ui::TextMeasurer> previous_;
  FakeFilter source_;
  FilterButton2 button_;
};

TEST_F(FilterTextTest, SummaryNamesTheCountsAndOffersShowAllWhenSomethingIsHidden) {
  struct Case {
    const char* name;
    int filter;
    SNodeDeviceCounts counts;
    std::u16string title;
    std::u16string summary;
    bool link;
  } const kCases[] = {
      {"all shown", 1, {2, 5, 2, 5}, u"All devices", u"2 nodes, 5 devices", false},
      {"one of each", 1, {1, 1, 1, 1}, u"All devices", u"1 node, 1 device", false},
      {"USB hides a serial port", 2, {1, 3, 1, 4}, u"USB devices", u"1 node, 3 devices \u2022 ", true},
      {"serial hides a node", 3, {1, 1, 2, 2}, u"Serial ports", u"1 node, 1 device \u2022 ", true},
      {"nothing connected", 4, {0, 0, 2, 3}, u"Devices connected to this PC", u"No connections \u2022 ", true},
      {"no devices", 1, {0, 0, 0, 0}, u"All devices", u"No devices \u2022 ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    source_.filter = c.filter;
    source_.counts = c.counts;
    button_.UpdateText();
    EXPECT_EQ(button_.Title(), c.title);
    EXPECT_EQ(button_.Summary(), c.summary);
    EXPECT_EQ(button_.IsLinkShown(), c.link);
  }
  // 9 lies outside 1 to 4, so UpdateText returns early and the last case's texts stay.
  source_.filter = 9;
  button_.UpdateText();
  EXPECT_EQ(button_.Summary(), kCases[std::size(kCases) - 1].summary) << "an unknown filter changes nothing";
}

TEST_F(FilterTextTest, ButtonNeverSmallerThanItsInitialSizeAndWiderForLongText) {
  // The summary has 28 characters with its bullet, which at a width of 7 make 196, already more
  // than 166 without link and margins.
  source_.counts = {1234, 56789, 1235, 56790};
  button_.UpdateText();
  EXPECT_GT(button_.ComputedSize().cx, 166);
}

class FilterPanelWindowTest : public WidgetWindowTest {};

TEST_F(FilterPanelWindowTest, MenuOffersTheFourFiltersAndTheLinkShowsAll) {
  FakeFilter source;
  source.filter = 2;
  // One of two devices is hidden, so the summary ends in the bullet and the link is shown.
  source.counts = {1, 1, 1, 2};
  FilterPanel panel;
  panel.SetCommandTarget(&frame_);
  panel.SetController(&source);
  ASSERT_TRUE(panel.Create(&frame_, 7));
  platform::ui::Menu* menu = panel.FilterMenu();
  ASSERT_NE(menu, nullptr);
  // The state update asks the panel, whose OnCmdMsg enables the four items.
  menu->UpdateUi(panel);
  const struct {
    unsigned id;
    const char16_t* text;
  } kChoices[] = {{36882, u"All devices"}, {36883, u"USB devices"}, {36884, u"Serial ports"}, {36885, u"Devices connected to this PC"}};
  for (const auto& choice : kChoices) {
    SCOPED_TRACE(choice.id);
    EXPECT_EQ(menu->ItemText(choice.id), choice.text);
    EXPECT_TRUE(menu->IsEnabled(choice.id));
  }
  EXPECT_GE(panel.Button().GetWindowRect().Width(), 166);
  EXPECT_EQ(panel.Button().GetWindowRect().left, 8);
  EXPECT_EQ(panel.Button().Summary(), u"1 node, 1 device \u2022 ");

  // The "Show all" link sends the main window the show-all command.
  panel.Button().SendMessage(platform::ui::msg::kCommand,
                             platform::ui::CommandWParam(FilterButton2::kLinkId, 0));
  ASSERT_TRUE(Pump([&] { return frame_.Count(platform::ui::msg::kCommand, platform::ui::CommandWParam(32839, 0)) == 1; }));

  // Pressing the button and releasing outside it opens nothing.
  input_.MoveTo(panel.Button(), {20, 20});
  input_.LeftDown();
  input_.MoveTo(frame_, {300, 300});
  input_.LeftUp();
  platform::ui::testing::RecordingWnd marker;
  ASSERT_TRUE(marker.Create(&frame_, {300, 250, 340, 290}, platform::ui::style::kChild | platform::ui::style::kVisible));
  // The marker gets mouse moves only after the button has let go of the capture, so waiting for
  // one makes sure the release was handled before the colour is checked.
  input_.MoveTo(marker, {5, 5});
  ASSERT_TRUE(Pump([&] { return marker.Count(platform::ui::msg::kMouseMove, 0) > 0; }));
  EXPECT_EQ(panel.Button().Background(), 0xFB8A12u) << "the highlight went with the release outside";
}

}  // namespace
