/*
 * Drives the edit boxes in windows with simulated input and checks their text, balloon tip, error
 * display, history completion, prompt and fonts. Input and posted messages take effect only while
 * messages are pumped, so the tests wait with Pump for a condition before they check what follows
 * from it. The messages a box sends its parent are counted in frame_ by message and first
 * parameter, which for several of them is the control's id.
 */
#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "gui/windows/utils/Registry.h"
#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/WEdit.h"
#include "gui/windows/widgets/testing/WindowFixture.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/text/Unicode.h"
#include "testing/ScopedMachineRoot.h"

namespace {

using namespace widgets_testing;
using platform::ui::Rect;

class EditWindowsTest : public WidgetWindowTest {
 protected:
  // gtest builds a new fixture object for each test, so this scoped root begins and ends with one
  // test.
  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(EditWindowsTest, CueTextAndMinimumWidth) {
  CBEdit box;
  ASSERT_TRUE(box.Create({20, 20, 220, 43}, &frame_, 45070, false, false, false, true));
  box.SetCueBanner(u"Port", true);
  EXPECT_EQ(box.Inner().GetCueBanner(), u"Port");
  // 23 is the height of the rectangle given to Create, 43 - 20. The minimum width is 40, not the
  // 200 the box was created with.
  EXPECT_EQ(box.GetMinSize(), (CSize{40, 23}));
}

TEST_F(EditWindowsTest, PasswordBoxRefusesBlanksWithABalloonTip) {
  CBEdit box;
  ASSERT_TRUE(box.Create({20, 20, 220, 43}, &frame_, 45073, true, false, false, true));
  box.FocusEdit(0);
  // A letter goes before the blank and another follows later, so the final "ab" shows that the
  // blank alone was dropped.
  input_.Type("a ");
  ASSERT_TRUE(Pump([&] { return !box.Inner().BalloonText().empty(); }));
  EXPECT_EQ(box.Inner().BalloonText(), u"Space character is not allowed in password.");
  input_.Type("b");
  ASSERT_TRUE(Pump([&] { return box.GetText() == u"ab"; })) << "the blank never reached the text";
  EXPECT_EQ(box.Inner().BalloonText(), u"") << "hidden by the next other key";
}

TEST_F(EditWindowsTest, ErrorShowsItsIconAndBorderUntilTheParentResetsIt) {
  // InkBounds is given the same white below, so whatever is drawn in another colour counts as ink.
  frame_.SetBackgroundColor(0xFFFFFF);
  CBEdit box;
  ASSERT_TRUE(box.Create({60, 20, 260, 43}, &frame_, 45074, false, true, false, true));
  // The requested rectangle is 200 wide; a client area wider than that means the icon area has
  // been added.
  ASSERT_TRUE(Pump([&] { return box.GetClientRect().Width() > 200; }));
  const int icon_width = GetImageCache().GetImage(1057)->GetSize().cx;
  // The icon and a gap of 10 are added to the left of the requested rectangle, so the edit keeps
  // its place: with an icon 16 wide the window starts at 60 - 16 - 10 = 34. Within the image the
  // border is therefore probed at icon_width + 10.
  EXPECT_EQ(box.GetWindowRect().left, 60 - icon_width - 10);
  auto image = box.PrintToImage();
  // A picture without ink gives an empty Rect whose left is 0, which fails this check as well, so
  // a blank picture cannot pass.
  EXPECT_FALSE(platform::ui::testing::InkBounds(*image, 0xFFFFFF).value_or(Rect{}).left < icon_width)
      << "nothing in the icon area while no error shows";
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(icon_width + 10, 10), 0xACACAC, 2)) << "normal border";

  box.ShowError(true);
  EXPECT_EQ(box.BorderColor(), 0x7B7BFDu);
  image = box.PrintToImage();
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(icon_width + 10, 10), 0x7B7BFD, 2)) << "error border";
  auto ink = platform::ui::testing::InkBounds(*image, 0xFFFFFF);
  ASSERT_TRUE(ink);
  EXPECT_LT(ink->left, icon_width) << "the error icon";

  box.FocusEdit(0);
  input_.Type("x");
  input_.Type("y");
  ASSERT_TRUE(Pump([&] { return frame_.Count(UWM_EDITBOX_ERROR_RESET, 45074) == 2; })) << "one per change";
  box.ShowError(false);
  // Typed after the error is cleared. Waiting for the text first makes sure the change has been
  // handled before the count is read, which has to stay at 2.
  input_.Type("z");
  ASSERT_TRUE(Pump([&] { return box.GetText() == u"xyz"; }));
  EXPECT_EQ(frame_.Count(UWM_EDITBOX_ERROR_RESET, 45074), 2u);
}

TEST_F(EditWindowsTest, CompletesFromTheHistoryWithTheTailSelected) {
  {
    // The entries are written before a box is created. The words to complete are the value names,
    // not their data.
    CRegistry history;
    history.Create(kAutoCompleteKey, 0, platform::registry::KEY_ALL_ACCESS);
    history.SetString(u"alpha", u"");
    history.SetString(u"alpine", u"");
  }
  CBEdit box;
  ASSERT_TRUE(box.Create({20, 20, 220, 43}, &frame_, 45075, false, false, true, false));
  // Clicked into, as a user would: the toolkit selects all of an edit
  // that the keyboard focus enters by other ways.
  auto type_into = [&](CBEdit& edit, const char* text, std::u16string expected) {
    // The click needs a box that already has its width. A timeout returns false and so fails the
    // caller's ASSERT_TRUE.
    if (!Pump([&] { return edit.Inner().GetScreenRect().Width() > 100; })) return false;
    edit.FocusEdit(0);
    input_.MoveTo(edit.Inner(), {3, 3});
    input_.LeftDown();
    input_.LeftUp();
    input_.Type(text);
    return Pump([&] { return edit.GetText() == expected; });
  };
  ASSERT_TRUE(type_into(box, "a", u"alpha"));
  // "al" still matches both entries. The completed tail, positions 2 to 5, is selected, so that
  // the next key replaces it.
  input_.Type("l");
  ASSERT_TRUE(Pump([&] { return box.Inner().GetSel() == std::pair<int, int>{2, 5}; })) << "pha selected";
  EXPECT_EQ(box.GetText(), u"alpha");

  CBEdit suppressed;
  ASSERT_TRUE(suppressed.Create({20, 60, 220, 83}, &frame_, 45076, false, false, true, false));
  ASSERT_TRUE(type_into(suppressed, "a", u"alpha")) << "first box: " << platform::text::Utf16ToUtf8(box.GetText())
                                                     << ", second: " << platform::text::Utf16ToUtf8(suppressed.GetText());
  // Replaces the selected "lpha" and leaves "a.", with no tail added.
  input_.Type(".");
  ASSERT_TRUE(Pump([&] { return suppressed.GetText() == u"a."; })) << "a full stop does not complete";
}

TEST_F(EditWindowsTest, DisabledEmptyBoxShowsItsPromptAndEnablingEmptiesItAgain) {
  CBEdit box;
  box.SetNotifyFocusChange(true);
  ASSERT_TRUE(box.Create({20, 20, 220, 43}, &frame_, 45077, false, false, false, true));
  box.SetCueBanner(u"Login", true);
  box.FocusEdit(0);
  ASSERT_TRUE(Pump([&] { return frame_.Count(UWM_NOTIFY_CHANGE_FOCUS, 1) == 1; }));
  box.SetEnable(false);
  EXPECT_EQ(box.Inner().GetText(), u"Login") << "shown as the text while disabled";
  EXPECT_EQ(box.GetText(), u"") << "but the owner reads its own (empty) text, never the prompt";
  // A text is set and emptied again while the box is disabled, so that enabling it below starts
  // from an empty box, where the prompt could be mistaken for text.
  box.SetText(u"ann");
  EXPECT_EQ(box.GetText(), u"ann");
  box.SetText(u"");
  EXPECT_EQ(box.BorderColor(), 0xD4D4D4u);
  // The box had the focus before it was disabled and must have given it up.
  EXPECT_NE(platform::ui::Wnd::GetFocus(), &box.Inner());
  box.SetEnable(true);
  EXPECT_EQ(box.GetText(), u"");
}

using EditWindowsTestAtScale = gui_testing::AtScreenScale<EditWindowsTest>;
INSTANTIATE_TEST_SUITE_P(Scales, EditWindowsTestAtScale, gui_testing::ScreenshotScales());

// The typed text is drawn in the box's own font, at the screen's scale.
TEST_P(EditWindowsTestAtScale, TheFieldsTextIsInTheBoxsFont) {
  CBEdit box;
  ASSERT_TRUE(box.Create({20, 20, 220, 43}, &frame_, 45070, false, false, false, true));
  CBEditShare share;
  ASSERT_TRUE(share.Create({20, 60, 220, 83}, &frame_, 45071, false, false, false, true));
  CWEdit name;
  ASSERT_TRUE(name.Create({20, 100, 220, 123}, &frame_, 2, ScaleY(14), false));
  // The heights differ, 12, 15 and 14 before scaling, so a field drawn in another one's font
  // fails. Only the in-place edit is given its height through Create.
  const struct {
    const char* name;
    platform::ui::Wnd& field;
    int height;
  } kCases[] = {{"box", box.Inner(), ScaleY(12)}, {"share box", share.Inner(), ScaleY(15)},
                {"in-place edit", name.Inner(), ScaleY(14)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong field does not hide the results of the next.
    EXPECT_TRUE(Pump([&] { return platform::ui::testing::EditFontHeight(c.field) == c.height; }))
        << "drawn at " << platform::ui::testing::EditFontHeight(c.field);
  }
}

class InPlaceEditTest : public EditWindowsTest {
 protected:
  // 2 is the id with which these tests create their edits.
  size_t Changed() const { return frame_.Count(UWM_EDIT_CHANGED, 2); }
  size_t Finished() const { return frame_.Count(UWM_EDIT_FINISHED, 2); }
};

TEST_F(InPlaceEditTest, EscRevertsTheTextAndFinishes) {
  CWEdit edit;
  ASSERT_TRUE(edit.Create({20, 20, 220, 43}, &frame_, 2, 14, false));
  edit.SetText(u"Office PC");
  // Nothing focuses the edit explicitly: it has to take keys straight after creation.
  input_.Type("x");
  ASSERT_TRUE(Pump([&] { return edit.GetText() != u"Office PC"; }));
  // Read after the typed change, so that growth from here on is put down to the revert.
  const size_t changed = Changed();
  input_.Key(0x1B);
  ASSERT_TRUE(Pump([&] { return Finished() == 1; }));
  EXPECT_GT(Changed(), changed) << "the revert changed the text";
  EXPECT_EQ(edit.GetText(), u"Office PC");
}

TEST_F(InPlaceEditTest, EnterFinishesOnceAndALaterFocusLossAgain) {
  CWEdit edit;
  ASSERT_TRUE(edit.Create({20, 20, 220, 43}, &frame_, 2, 14, false));
  // A second window that can take the focus, so that the edit can lose it.
  platform::ui::testing::RecordingWnd elsewhere;
  ASSERT_TRUE(elsewhere.Create(&frame_, {20, 100, 60, 140}, platform::ui::style::kChild | platform::ui::style::kVisible));
  edit.SetText(u"Name");
  input_.Key(0x0D);
  ASSERT_TRUE(Pump([&] { return Finished() == 1; }));
  EXPECT_EQ(edit.GetText(), u"Name");
  elsewhere.SetFocus();
  // The count is cumulative: one message from Enter and one from the focus loss.
  ASSERT_TRUE(Pump([&] { return Finished() == 2; }));
}

TEST_F(InPlaceEditTest, HiddenBoxPostsNothing) {
  CWEdit edit;
  // Set before Create, so the edit is hidden from the start.
  edit.SetVisible(false);
  ASSERT_TRUE(edit.Create({20, 20, 220, 43}, &frame_, 2, 14, false));
  edit.SetText(u"Quiet");
  edit.RevertText();
  // Posted messages arrive in order. Once this marker has been counted, messages the edit posted
  // earlier would have been counted too, which gives the zero below its meaning.
  frame_.PostMessage(platform::ui::msg::kUser + 1);
  ASSERT_TRUE(Pump([&] { return frame_.Count(platform::ui::msg::kUser + 1, 0) == 1; }));
  EXPECT_EQ(Changed() + Finished(), 0u);
  EXPECT_GE(edit.GetMinSize().cx, 1);
}

}  // namespace
