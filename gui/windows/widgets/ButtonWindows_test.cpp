/*
 * Drives real button windows with simulated mouse and keyboard input, then checks their state,
 * their painted pixels and the click commands that reach the parent frame. After simulated input
 * the tests pump messages until the expected condition holds, while messages sent directly to a
 * control are checked at once. Clicks counts the commands by control id, and the count adds up
 * within a test.
 */
#include <gtest/gtest.h>

#include "gui/windows/widgets/CheckBox.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/widgets/testing/WindowFixture.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using namespace widgets_testing;
using platform::ui::testing::Near;
namespace msg = platform::ui::msg;

class ButtonWindowsTest : public WidgetWindowTest {};

TEST_F(ButtonWindowsTest, BlueButtonHoversAndReportsAClick) {
  CBlueButton button;
  // Left equals right and top equals bottom, so this rectangle gives a position but no area.
  ASSERT_TRUE(button.Create(u"OK", {100, 100, 100, 100}, &frame_, 31));
  EXPECT_EQ(button.GetSize(), (CSize{80, 25})) << "an empty rectangle keeps the default size";
  ASSERT_TRUE(Pump([&] { return button.GetClientRect().Width() == 80; }));
  EXPECT_TRUE(Near(button.PrintToImage()->PixelAt(3, 3), 0xFB8A11, 2));

  // A stop at a point outside the button makes the next move a real entry, wherever the pointer
  // was before.
  input_.MoveTo(frame_, {10, 300});
  input_.MoveTo(button, {40, 12});
  ASSERT_TRUE(Pump([&] { return button.State().hot; }));
  EXPECT_TRUE(Near(button.PrintToImage()->PixelAt(3, 3), 0xE17B0F, 2)) << "hover background";
  EXPECT_TRUE(Near(button.PrintToImage()->PixelAt(0, 3), 0xC66803, 2)) << "border";

  input_.LeftDown();
  ASSERT_TRUE(Pump([&] { return button.State().selected; }));
  EXPECT_TRUE(Near(button.PrintToImage()->PixelAt(3, 3), 0xC66803, 2)) << "pressed background";
  input_.LeftUp();
  ASSERT_TRUE(Pump([&] { return Clicks(31) == 1; }));
  input_.MoveTo(frame_, {10, 300});
  ASSERT_TRUE(Pump([&] { return !button.State().hot; }));
}

TEST_F(ButtonWindowsTest, DisablingTheFocusedButtonGivesTheFocusToItsParent) {
  CGrayButton button;
  ASSERT_TRUE(button.Create(u"Go", {10, 10, 90, 35}, &frame_, 32));
  button.SetFocus();
  ASSERT_EQ(platform::ui::Wnd::GetFocus(), &button);
  button.SetEnable(false);
  EXPECT_EQ(platform::ui::Wnd::GetFocus(), &frame_);
  EXPECT_FALSE(button.IsWindowEnabled());
  EXPECT_TRUE(button.State().disabled);
}

TEST_F(ButtonWindowsTest, CheckBoxTogglesByClickAndSpaceBar) {
  CCustomCheckbox box;
  box.SetText(u"Remember me");
  box.SetPosition({20, 20});
  ASSERT_TRUE(box.CreateWithDefaultImages(&frame_, 41));
  // Creation sized the box from its text alone; this call replaces that size with the one for
  // picture and caption, and the pump waits until the window has it.
  box.RecalcLayout();
  ASSERT_TRUE(Pump([&] { return box.GetClientRect().Width() == box.GetSize().cx; }));

  input_.MoveTo(box, {5, 5});
  input_.LeftDown();
  input_.LeftUp();
  ASSERT_TRUE(Pump([&] { return Clicks(41) == 1; }));
  EXPECT_TRUE(box.IsChecked()) << "checked before the parent hears of the click";
  EXPECT_EQ(box.SendMessage(msg::kButtonGetCheck), 1);

  box.SetFocus();
  input_.Key(' ');
  ASSERT_TRUE(Pump([&] { return Clicks(41) == 2; }));
  EXPECT_FALSE(box.IsChecked());

  // The message sets the state without going through a click, so 1 checks and 0 unchecks whatever
  // the state was.
  box.SendMessage(msg::kButtonSetCheck, 1);
  EXPECT_TRUE(box.IsChecked());
  box.SendMessage(msg::kButtonSetCheck, 0);
  EXPECT_FALSE(box.IsChecked());
}

TEST_F(ButtonWindowsTest, SpaceHeldWhileClickingTogglesOnceOnTheKeyRelease) {
  CCustomCheckbox box;
  box.SetText(u"Once");
  ASSERT_TRUE(box.CreateWithDefaultImages(&frame_, 42));
  // Sending the messages directly fixes their order. The mouse release is ignored because space is
  // still held, but it ends the mouse press, which is what lets the key release toggle.
  box.SendMessage(msg::kKeyDown, 0x20);
  box.SendMessage(msg::kLButtonDown, 0, platform::ui::PointToLParam({2, 2}));
  box.SendMessage(msg::kLButtonUp, 0, platform::ui::PointToLParam({2, 2}));
  EXPECT_FALSE(box.IsChecked()) << "the mouse release does nothing while space is held";
  box.SendMessage(msg::kKeyUp, 0x20);
  EXPECT_TRUE(box.IsChecked()) << "the key release toggles";
  EXPECT_EQ(Clicks(42), 1u);
}

TEST_F(ButtonWindowsTest, RadioButtonChecksAndStaysChecked) {
  CCustomRadioButton radio;
  radio.SetText(u"HTTP");
  ASSERT_TRUE(radio.CreateWithDefaultImages(&frame_, 43));
  ASSERT_TRUE(Pump([&] { return radio.GetClientRect().Width() > 0; }));
  // The second round clicks a radio button that is already checked: it must stay checked, and the
  // parent must still get a command.
  for (int click = 1; click <= 2; ++click) {
    input_.MoveTo(radio, {3, 3});
    input_.LeftDown();
    input_.LeftUp();
    ASSERT_TRUE(Pump([&] { return Clicks(43) == static_cast<size_t>(click); }));
    EXPECT_TRUE(radio.IsChecked());
  }
  radio.SetFocus();
  input_.Key(' ');
  ASSERT_TRUE(Pump([&] { return Clicks(43) == 3; }));
  EXPECT_TRUE(radio.IsChecked());
}

}  // namespace
