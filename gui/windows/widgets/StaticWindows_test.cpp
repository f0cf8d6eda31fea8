/*
 * Runs the throbber and the hyperlink as real child windows of the fixture's frame. The tests send
 * mouse input through input_, then use Pump to wait until a condition holds, since input and
 * timers take effect only as messages are handled. Clicks counts what the frame was told for a
 * control id.
 */
#include <gtest/gtest.h>

#include "gui/windows/widgets/Hyperlink.h"
#include "gui/windows/widgets/Throbber.h"
#include "gui/windows/widgets/testing/WindowFixture.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using namespace widgets_testing;
using platform::ui::Cursor;

class StaticWindowsTest : public WidgetWindowTest {};

// The frame timer is the throbber's clock: the test ticks it itself.
TEST_F(StaticWindowsTest, ThrobberStepsThroughItsFramesOnEachTick) {
  CThrobber throbber;
  ASSERT_TRUE(throbber.Create({10, 10}, &frame_, true));
  EXPECT_EQ(throbber.GetSize(), (CSize{20, 20}));
  EXPECT_TRUE(throbber.IsRunning());
  // Four frames wrap around: (3 + 1) % 4 is 0, so the fifth tick shows frame 1 again.
  const int frames[] = {1, 2, 3, 0, 1};
  for (int expected : frames) {
    throbber.OnTimer(CThrobber::kFrameTimer);
    EXPECT_EQ(throbber.CurrentFrame(), expected);
  }
  throbber.OnTimer(7);
  EXPECT_EQ(throbber.CurrentFrame(), 1) << "another timer does not step";
  throbber.SetVisible(false);
  EXPECT_FALSE(throbber.IsRunning());
  throbber.OnTimer(CThrobber::kFrameTimer);
  EXPECT_EQ(throbber.CurrentFrame(), 1) << "hidden: stopped, the frame kept";
  // The second call finds the state unchanged and returns before it touches the timer.
  throbber.SetVisible(true);
  throbber.SetVisible(true);
  EXPECT_TRUE(throbber.IsRunning());
  // The window's own timer drives it too.
  ASSERT_TRUE(Pump([&] { return throbber.CurrentFrame() == 2; }));
}

TEST_F(StaticWindowsTest, ThrobberCreatedHiddenRunsOnlyOnceShown) {
  CThrobber throbber;
  // Before Create there is no window to time, so this only records the state that creation then
  // reads.
  throbber.SetVisible(false);
  ASSERT_TRUE(throbber.Create({10, 10}, &frame_, false));
  EXPECT_FALSE(throbber.IsRunning());
  throbber.SetVisible(true);
  EXPECT_TRUE(throbber.IsRunning());
}

TEST_F(StaticWindowsTest, HyperlinkShowsTheHandCursorAndReportsAClick) {
  CHyperlink link;
  link.SetTextColors(1, 2, 3, 4);
  link.SetUnderline(true);
  ASSERT_TRUE(link.Create(u"Show all", {50, 50}, &frame_, 101));
  EXPECT_EQ(link.TextColor(kLookNormal), 0x777777u) << "colours set before Create are replaced";
  ASSERT_TRUE(Pump([&] { return link.GetClientRect().Width() == link.GetSize().cx; }));

  // The pointer starts outside the link, so the next move crosses into it.
  input_.MoveTo(frame_, {5, 300});
  input_.MoveTo(link, {link.GetSize().cx / 2, link.GetSize().cy / 2});
  ASSERT_TRUE(Pump([&] { return link.GetCursor() == Cursor::kHand; }));
  input_.LeftDown();
  input_.LeftUp();
  ASSERT_TRUE(Pump([&] { return Clicks(101) == 1; }));

  const std::u16string longer = u"Show all devices";
  const int before = link.GetSize().cx;
  link.SetText(longer);
  // The new size is known at once; the window's client area is waited for below.
  EXPECT_GT(link.GetSize().cx, before);
  ASSERT_TRUE(Pump([&] { return link.GetClientRect().Width() == link.GetSize().cx; }));
}

TEST_F(StaticWindowsTest, DisabledHyperlinkKeepsTheArrowAndDrawsItsDisabledColour) {
  CHyperlink link;
  link.SetBackgroundColor(0xFFFFFF);
  ASSERT_TRUE(link.Create(u"WWWW", {50, 50}, &frame_, 102));
  // Set after Create, which would replace them. Only the third colour is 0x0000FF, so finding it
  // in the picture proves that the disabled one was used.
  link.SetTextColors(0x353535, 0x353535, 0x0000FF, 0x000000);
  link.SetEnable(false);
  // A window beside the link tells when the input before has been handled.
  platform::ui::testing::RecordingWnd marker;
  ASSERT_TRUE(marker.Create(&frame_, {200, 200, 240, 240}, platform::ui::style::kChild | platform::ui::style::kVisible));
  input_.MoveTo(frame_, {5, 300});
  input_.MoveTo(link, {5, 5});
  input_.LeftDown();
  input_.LeftUp();
  // Input arrives in order: once the marker has seen this move, the click on the link is over, and
  // a count of 0 means it was ignored rather than still pending.
  input_.MoveTo(marker, {5, 5});
  ASSERT_TRUE(Pump([&] { return !marker.Messages(platform::ui::msg::kMouseMove).empty(); }));
  EXPECT_EQ(link.GetCursor(), Cursor::kArrow);
  EXPECT_EQ(Clicks(102), 0u);
  const auto image = link.PrintToImage();
  auto ink = platform::ui::testing::InkBounds(*image, 0xFFFFFF);
  ASSERT_TRUE(ink);
  bool disabled_colour = false;
  // Glyph edges may blend with the white background, so one pixel within 2 of the pure colour is
  // enough.
  for (int x = ink->left; x < ink->right; ++x) {
    for (int y = ink->top; y < ink->bottom; ++y) disabled_colour |= platform::ui::testing::Near(image->PixelAt(x, y), 0x0000FF, 2);
  }
  EXPECT_TRUE(disabled_colour);
}

}  // namespace
