/*
 * Tests the notification bars and their close button against a real parent frame, which records
 * the change messages, and with simulated mouse input. Colours and lines are checked on rendered
 * images, while sliding, hovering and clicking are checked on live windows. Effects that arrive
 * through messages or timers are awaited with Pump, so a check right after an action is used only
 * where the effect is immediate.
 */
#include <gtest/gtest.h>

#include "gui/windows/WindowMessages.h"
#include "gui/windows/widgets/Notification.h"
#include "gui/windows/widgets/NotificationHtmlStatic.h"
#include "gui/windows/widgets/testing/WidgetTesting.h"
#include "gui/windows/widgets/testing/WindowFixture.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using namespace widgets_testing;
using platform::ui::Rect;

class NotificationWindowsTest : public WidgetWindowTest {
 protected:
  size_t Changes() const { return frame_.Count(UWM_NOTIFICATION_CHANGED, 0); }
};

// Scheme 0 has the same colour for the plain fill, the hot fill and the line, while scheme 2
// differs in each, so the second case is the one that proves the change under the mouse.
TEST_F(NotificationWindowsTest, CloseButtonDarkensUnderTheMouseByItsScheme) {
  struct Case {
    int scheme;
    int border_mode;
    platform::ui::ColorRef fill, fill_hot, top_line_hot;
  } const kCases[] = {
      {0, CODImageHoverButton::kTopLine, 0x8787FF, 0x8787FF, 0x8787FF},
      {2, CODImageHoverButton::kTopLine, 0xFDDDBB, 0xE3C6A7, 0xCBB195},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scheme);
    CODImageHoverButton button;
    ASSERT_TRUE(button.Create(c.scheme, c.border_mode, {10, 10, 40, 40}, &frame_, 5));
    button.SetSize({100, 100});
    EXPECT_EQ(button.GetSize(), (CSize{30, 30})) << "the size of creation stays";
    for (bool hot : {false, true}) {
      platform::ui::OwnerDrawState state;
      state.hot = hot;
      auto image = Render({30, 30}, [&](auto& canvas) { button.OnDraw(canvas, {0, 0, 30, 30}, state); });
      // Column 2 is left of the cross in the middle and row 5 is below the top line, so the probe
      // meets only the fill.
      ExpectColor(*image, 2, 5, hot ? c.fill_hot : c.fill, hot ? "hot fill" : "fill");
      if (hot) ExpectColor(*image, 2, 0, c.top_line_hot, "top line while hot");
      // Row 29 is the last of 30; the mode asks for a line at the top only, so the fill must reach
      // it.
      ExpectColor(*image, 2, 29, hot ? c.fill_hot : c.fill, "no bottom line");
    }
  }
  CODImageHoverButton invalid;
  // 5 is the first scheme above the valid range of 0 to 4.
  EXPECT_FALSE(invalid.Create(5, 0, {0, 0, 30, 30}, &frame_, 6));
  EXPECT_FALSE(invalid.Exists());
}

TEST_F(NotificationWindowsTest, BarSlidesInInItsStepsAndTellsItsParent) {
  CNotification bar;
  ASSERT_EQ(bar.Create(CNotification::kInformation, u"Saved", {0, 0, 300, 37}, &frame_), &bar);
  // A sliding bar starts its own height above its place: 0 - 37 = -37.
  EXPECT_EQ(bar.GetPosition(), (CPoint{0, -37}));
  EXPECT_EQ(bar.Step(), 7);
  // Each tick adds 7, from -37 to -30 and on to -2; the sixth would give 5 and is cut to the
  // target 0.
  const int expected[] = {-30, -23, -16, -9, -2, 0};
  for (int y : expected) {
    // The ticks are called directly, so the positions do not depend on the clock.
    bar.OnTimer(CNotification::kSlideTimer);
    EXPECT_EQ(bar.GetPosition().y, y);
  }
  ASSERT_TRUE(Pump([&] { return Changes() >= 6; })) << "one change per step";
  bar.OnTimer(CNotification::kSlideTimer);
  EXPECT_EQ(bar.GetPosition().y, 0) << "stopped at its place";
  EXPECT_EQ(bar.GetBottom(), 37);
  // Waits for the window itself to reach its place before it is printed; the checks above read the
  // position the bar stores.
  ASSERT_TRUE(Pump([&] { return bar.GetWindowRect().top == 0; }));
  const auto image = bar.PrintToImage();
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(5, 10), 0xFDDDBB, 2)) << "information background";
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(5, 0), 0xE3C6A7, 2)) << "top line";
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(5, 36), 0xE3C6A7, 2)) << "bottom line";
}

// Nothing calls OnTimer here: only pumping lets the bar move, so this covers the running timer.
// The target of 20 also shows that the slide ends at the bar's own place and not at the top of the
// parent.
TEST_F(NotificationWindowsTest, TheWindowsTimerSlidesTheBarToItsPlace) {
  CNotification bar;
  ASSERT_TRUE(bar.Create(CNotification::kError, u"Failed", {0, 20, 300, 30}, &frame_));
  EXPECT_EQ(bar.BackgroundColor(), 0x8787FFu);
  ASSERT_TRUE(Pump([&] { return bar.GetPosition().y == 20; }));
}

TEST_F(NotificationWindowsTest, CloseButtonShowsWhileTheMouseIsOverTheBar) {
  CNotification bar;
  // Without the slide the bar does not move under the pointer while the hover is tested.
  bar.SetSlideIn(false);
  ASSERT_TRUE(bar.Create(CNotification::kWarning, u"Careful", {0, 0, 300, 37}, &frame_));
  bar.SetPosition({0, 0});
  ASSERT_TRUE(Pump([&] { return bar.GetScreenRect().Width() == 300; }));
  EXPECT_FALSE(bar.CloseButton().IsWindowVisible());
  // Row 300 is well below the 37 rows of the bar, so the next move really enters it.
  input_.MoveTo(frame_, {100, 300});
  input_.MoveTo(bar, {100, 10});
  ASSERT_TRUE(Pump([&] { return bar.CloseButton().IsWindowVisible(); }));
  input_.MoveTo(frame_, {100, 300});
  ASSERT_TRUE(Pump([&] { return !bar.CloseButton().IsWindowVisible(); })) << "hidden by the hover timer";

  // The button was hidden again by the step before, and it has to be visible to take the click.
  input_.MoveTo(bar, {100, 10});
  ASSERT_TRUE(Pump([&] { return bar.CloseButton().IsWindowVisible(); }));
  // Counted before the click, because earlier steps may have sent changes of their own.
  const size_t before = Changes();
  input_.MoveTo(bar.CloseButton(), {15, 15});
  input_.LeftDown();
  input_.LeftUp();
  ASSERT_TRUE(Pump([&] { return !bar.IsShown(); }));
  // A hidden bar reports a bottom of 0 although it is 37 high, so it takes no room in a layout
  // built on that value.
  EXPECT_EQ(bar.GetBottom(), 0);
  ASSERT_TRUE(Pump([&] { return Changes() > before; })) << "the hiding tells the parent";
}

// The text control covers most of an HTML bar: the mouse over the text is
// over the bar.
TEST_F(NotificationWindowsTest, CloseButtonShowsWhileTheMouseIsOverTheTextOfAnHtmlBar) {
  CNotificationHtmlStatic bar({});
  bar.SetSlideIn(false);
  ASSERT_TRUE(bar.Create(CNotification::kWarning, u"The port name could not be set.", {0, 0, 300, 30}, &frame_));
  bar.SetPosition({0, 0});
  ASSERT_TRUE(Pump([&] { return bar.TextControl().GetScreenRect().Width() > 0; }));
  input_.MoveTo(frame_, {100, 300});
  // The pointer goes to the text control and not to the bar, so the button appears only if the
  // control passes the move on.
  input_.MoveTo(bar.TextControl(), {10, 5});
  ASSERT_TRUE(Pump([&] { return bar.CloseButton().IsWindowVisible(); }));
}

TEST_F(NotificationWindowsTest, CloseButtonStaysHiddenWhenNotAllowedAndFollowsDisabling) {
  CNotification bar;
  bar.SetSlideIn(false);
  ASSERT_TRUE(bar.Create(CNotification::kInformation, u"Note", {0, 0, 300, 37}, &frame_));
  bar.ShowCloseButton(false);
  // A sent message is handled before the call returns, so the button can be checked at once;
  // waiting could not prove that it stays hidden.
  bar.SendMessage(platform::ui::msg::kMouseMove, 0, platform::ui::PointToLParam({10, 10}));
  EXPECT_FALSE(bar.CloseButton().IsWindowVisible());
  bar.SetEnable(false);
  EXPECT_FALSE(bar.CloseButton().IsWindowEnabled());
  bar.SetEnable(true);
  EXPECT_FALSE(bar.CloseButton().IsWindowEnabled()) << "enabling the bar leaves the button disabled";
}

TEST_F(NotificationWindowsTest, HtmlBarShowsItsLinkedTextInTheTextArea) {
  constexpr unsigned kLinkMessage = platform::ui::msg::kUser + 9;
  // The command's name must match the part after "APP:" in the link for the two to belong
  // together.
  CNotificationHtmlStatic bar({{frame_.Handle(), kLinkMessage, 3, u"retry"}});
  bar.SetSlideIn(false);
  ASSERT_TRUE(bar.Create(CNotification::kError, u"Failed. <a href=\"APP:retry\">Retry</a>", {0, 0, 300, 37}, &frame_));
  EXPECT_EQ(bar.TextControl().GetHtml(), u"Failed. <a href=\"APP:retry\">Retry</a>");
  EXPECT_EQ(bar.TextControl().GetWindowRect().left, bar.TextPosition().x);
  bar.SetSize({400, 37});
  // The width follows the new size: 330 of the 400 pixels are left for the text.
  EXPECT_EQ(bar.TextControl().GetWindowRect().Width(), 400 - 20 - 30 - 20);
  const auto image = Render({300, 37}, [&](auto& canvas) { bar.OnDraw(canvas, {0, 0, 300, 37}); });
  // The probe lies in the middle of the text area. The text belongs to a separate control, so
  // painting the bar alone must leave plain background there.
  ExpectColor(*image, 100, 18, 0x8787FF, "only the background under the text control");
}

}  // namespace
