/*
 * Tests dialogs, menus, edit fields, the clipboard, owner-drawn buttons and HTML text against a
 * live toolkit on the virtual display. Each fixture test gets a visible frame, which serves as
 * owner or parent and records the messages it receives in `seen`. Input and posted messages take
 * effect only while a message loop runs, so the tests pump until a condition holds, or rely on the
 * loop of a modal dialog or pop-up menu. Small subclasses count or record what their controls were
 * asked to do.
 */
#include <gtest/gtest.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include <memory>

#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/testing/VirtualInput.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/Edit.h"
#include "platform/ui/window/HtmlStatic.h"
#include "platform/ui/window/Menu.h"
#include "platform/ui/window/MessageLoop.h"
#include "platform/ui/window/OwnerDrawButton.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWnd;

class ControlsTest : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(frame_.Create(nullptr, {40, 40, 440, 340}, style::kVisible, u"Controls"));
  }
  void TearDown() override {
    // The frame must go first: the base waits until no top-level window is left, and would use up
    // its five seconds on a frame still there.
    frame_.DestroyWindow();
    WindowTest::TearDown();
  }
  static bool Pump(const std::function<bool()>& done) { return MessageLoop::PumpUntil(done, 5s); }

  RecordingWnd frame_;
};

// Ends itself with 42 once its own timer ticked three times and a message
// posted before it opened has arrived; gives up with -2 after many ticks.
class TickingDialog : public Dialog {
 public:
  int ticks = 0;
  // -1 until the message arrives, then the tick count at that moment; 0 is a valid arrival, before
  // the first tick.
  int ticks_when_posted_message_arrived = -1;

 protected:
  void OnInitDialog() override { SetTimer(3, 10); }
  LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override {
    if (message == msg::kTimer && w == 3) {
      ++ticks;
      // Both conditions must hold. A message that arrives at once ends the dialog on tick 3; one
      // that arrives after tick 5 ends it on tick 6.
      if (ticks >= 3 && ticks_when_posted_message_arrived >= 0) {
        EndDialog(42);
      } else if (ticks == 500) {
        // At 10 ms a tick this is about five seconds, so a lost message fails the test instead of
        // hanging it.
        EndDialog(-2);
      }
    }
    return Dialog::WindowProc(message, w, l);
  }
};

TEST_F(ControlsTest, ModalDialogKeepsTimersAndPostedMessagesRunning) {
  TickingDialog dialog;
  constexpr unsigned kPing = msg::kUser + 7;
  frame_.on_message = [&](unsigned message, WPARAM, LPARAM) {
    if (message == kPing) dialog.ticks_when_posted_message_arrived = dialog.ticks;
  };
  // Posted before DoModal and not pumped here, so the message is still queued when the dialog
  // opens and its loop has to deliver it.
  frame_.PostMessage(kPing);
  EXPECT_EQ(dialog.DoModal(&frame_, {60, 60, 260, 160}, u"Ticking"), 42)
      << "the timer ran and the posted message arrived inside the dialog's own loop";
  EXPECT_GE(dialog.ticks, 3);
  // DoModal destroys the native window before it returns, though the dialog object lives on.
  EXPECT_FALSE(dialog.Exists());
}

TEST_F(ControlsTest, MenuShowsWhatUpdateHandlersSet) {
  constexpr unsigned kDisabled = 100, kChecked = 101, kRadio = 102, kRenamed = 103, kNoHandler = 104,
                     kPlain = 105, kInSubMenu = 200;
  // Returning false leaves a request unanswered. That is what kNoHandler gets from the default
  // case, and what a command to be executed gets from the first line.
  frame_.on_command = [](unsigned id, int code, CmdUI* ui) {
    if (code != command_code::kUpdateUi) return false;
    switch (id) {
      case kDisabled: ui->Enable(false); return true;
      case kChecked: ui->SetCheck(1); return true;
      case kRadio: ui->SetRadio(true); return true;
      case kRenamed: ui->SetText(u"Renamed"); return true;
      case kPlain: ui->Enable(); return true;
      case kInSubMenu: ui->SetCheck(1); return true;
      default: return false;
    }
  };
  Menu menu;
  menu.AppendItem(kDisabled, u"Disabled");
  menu.AppendItem(kChecked, u"Checked", MenuItemKind::kCheck);
  menu.AppendItem(kRadio, u"Radio", MenuItemKind::kRadio);
  menu.AppendItem(kRenamed, u"Old name");
  menu.AppendSeparator();
  menu.AppendItem(kNoHandler, u"Nobody answers");
  menu.AppendItem(kPlain, u"Plain", MenuItemKind::kCheck);
  auto sub = std::make_unique<Menu>();
  sub->AppendItem(kInSubMenu, u"Inner", MenuItemKind::kCheck);
  menu.AppendSubMenu(std::move(sub), u"More");
  // One call on the outer menu has to reach the submenu too: kInSubMenu is expected to be checked
  // below.
  menu.UpdateUi(frame_);
  // An item that was answered without Enable, such as kChecked or kRenamed, stays enabled; one
  // that nobody answered is disabled. kPlain is a check item that was only enabled, so it stays
  // unchecked.
  struct Case {
    unsigned id;
    bool enabled;
    bool checked;
  } const kCases[] = {
      {kDisabled, false, false}, {kChecked, true, true},   {kRadio, true, true},       {kRenamed, true, false},
      {kNoHandler, false, false}, {kPlain, true, false}, {kInSubMenu, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(menu.IsEnabled(c.id), c.enabled);
    EXPECT_EQ(menu.IsChecked(c.id), c.checked);
  }
  EXPECT_EQ(menu.ItemText(kRenamed), u"Renamed");
}

// While a pop-up menu waits for a choice, the window thread still answers
// messages, and what is on the screen is that menu; once it is closed (by
// Escape on the real keyboard) none is.
TEST_F(ControlsTest, AShownMenuIsKnownUntilItCloses) {
  constexpr unsigned kPing = msg::kUser + 8, kEscapeTimer = 5, kItem = 300;
  testing::VirtualInput input;
  std::u16string seen_while_open;
  int escapes = 0;
  frame_.on_command = [](unsigned id, int code, CmdUI* ui) {
    if (code != command_code::kUpdateUi || id != kItem) return false;
    ui->Enable();
    return true;
  };
  frame_.on_message = [&](unsigned message, WPARAM w, LPARAM) {
    if (message == kPing) {
      // Without a shown menu the string stays empty, and the comparison after TrackPopup fails.
      if (const Menu* shown = Menu::Shown()) seen_while_open = shown->Outline();
      // The ping is handled while TrackPopup waits, so the timer that closes the menu starts only
      // then. Started by the test after the call, it would come too late: TrackPopup returns only
      // once the menu has closed.
      frame_.SetTimer(kEscapeTimer, 100);
    } else if (message == msg::kTimer && w == kEscapeTimer) {
      // The menu takes the keys once it has shown: Escape until it closes.
      if (Menu::Shown() && escapes < 100) {
        // One Escape may come before the menu takes keys, so each tick sends another, up to 100 in
        // all.
        ++escapes;
        input.Key(0x1B);
      } else {
        frame_.KillTimer(kEscapeTimer);
      }
    }
  };
  Menu menu;
  menu.AppendItem(kItem, u"&Open chat");
  EXPECT_EQ(Menu::Shown(), nullptr);
  frame_.PostMessage(kPing);
  EXPECT_EQ(menu.TrackPopup(frame_, {20, 20}, tpm::kReturnCmd), 0u) << "closed without a choice";
  // The outline is the item's id, a blank, its text with the ampersand kept, and a line end.
  EXPECT_EQ(seen_while_open, u"300 &Open chat\n");
  EXPECT_EQ(Menu::Shown(), nullptr);
  // The menu may close before the tick that would have stopped the timer, so it is stopped here as
  // well.
  frame_.KillTimer(kEscapeTimer);
}

TEST_F(ControlsTest, EditTellsItsParentAndKeepsCueTextAndSelection) {
  Edit edit;
  ASSERT_TRUE(edit.Create(&frame_, {10, 10, 210, 40}, style::kChild | style::kVisible | style::kBorder, u"", 77));
  edit.SetCueBanner(u"E-mail address");
  EXPECT_EQ(edit.GetCueBanner(), u"E-mail address");
  // Forgets the messages of the creation, so that the count below covers SetText alone.
  frame_.seen.clear();
  edit.SetText(u"someone@velmora.example");
  EXPECT_EQ(edit.GetText(), u"someone@velmora.example");
  EXPECT_EQ(frame_.Count(msg::kCommand, CommandWParam(77, notify::kEditChange)), 1u);
  // Positions 0 to 7 span the seven letters of "someone"; ReplaceSel then swaps just these and
  // leaves the rest from the @ on.
  edit.SetSel(0, 7);
  EXPECT_EQ(edit.GetSel(), (std::pair<int, int>{0, 7}));
  edit.ReplaceSel(u"nobody");
  EXPECT_EQ(edit.GetText(), u"nobody@velmora.example");

  Edit password;
  ASSERT_TRUE(password.Create(&frame_, {10, 50, 210, 80}, style::kChild | style::kVisible | edit_style::kPassword,
                              u"secret", 78));
  // The password style hides the text on the screen only; GetText still returns it in clear.
  EXPECT_EQ(password.GetText(), u"secret");
  EXPECT_TRUE(password.Native()->HasFlag(wxTE_PASSWORD));
}

// The field lays its text out in the font it was given, in place of the
// toolkit's own.
TEST_F(ControlsTest, EditLaysItsTextOutInItsFont) {
  Edit edit;
  ASSERT_TRUE(edit.Create(&frame_, {10, 10, 390, 90}, style::kChild | style::kVisible, u"Hg", 79));
  // Two heights far apart, so the toolkit's own font cannot pass for both. The second round also
  // covers a change of font on a field that already has its style sheet.
  for (const int height : {12, 36}) {
    SCOPED_TRACE(height);
    edit.SetFont(FontSpec{u"Segoe UI", height});
    // The theme may ease the change in.
    EXPECT_TRUE(MessageLoop::PumpUntil([&] { return testing::EditFontHeight(edit) == height; }, 5s))
        << "drawn at " << testing::EditFontHeight(edit);
  }
}

TEST_F(ControlsTest, ClipboardCarriesUnicodeText) {
  ASSERT_TRUE(SetClipboardText(u"Velmora \u00FC \u4E2D"));
  EXPECT_EQ(GetClipboardText(), u"Velmora \u00FC \u4E2D");
}

class ColourButton : public OwnerDrawButton {
 public:
  // The state of each paint in order; the tests read the last one to learn what is on the screen.
  std::vector<OwnerDrawState> painted;

 protected:
  void DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) override {
    painted.push_back(state);
    // Pressed wins over hover: a button held down under the pointer has both states and is drawn
    // dark blue.
    canvas.FillRect(rect, state.selected ? MakeRgb(0, 0, 128) : state.hot ? MakeRgb(0, 128, 255) : MakeRgb(200, 200, 200));
  }
};

// Real pointer events from the virtual display's input extension.
TEST_F(ControlsTest, OwnerDrawButtonFollowsTheMouseAndReportsAClick) {
  ColourButton button;
  ASSERT_TRUE(button.Create(&frame_, {100, 100, 200, 140}, style::kChild | style::kVisible, u"", 55));
  ASSERT_TRUE(Pump([&] { return !button.painted.empty(); }));
  EXPECT_FALSE(button.painted.back().hot);

  wxUIActionSimulator input;
  // The button is 100 by 40, so (50, 20) is its middle. The other point lies left of it and below
  // it in the frame.
  const wxPoint centre = button.Native()->ClientToScreen(wxPoint(50, 20));
  const wxPoint outside = frame_.Native()->ClientToScreen(wxPoint(20, 250));
  // Starting outside makes the next move an entry into the button, wherever the pointer was
  // before.
  input.MouseMove(outside);
  input.MouseMove(centre);
  ASSERT_TRUE(Pump([&] { return button.State().hot; }));
  // The state changes before the repaint that shows it, so the paint is awaited too before a pixel
  // is read.
  ASSERT_TRUE(Pump([&] { return button.painted.back().hot; }));
  EXPECT_TRUE(testing::Near(button.PrintToImage()->PixelAt(50, 20), MakeRgb(0, 128, 255), 0));

  input.MouseDown();
  ASSERT_TRUE(Pump([&] { return button.State().selected; }));
  // The press captures the mouse and the release gives it back, which the null capture below
  // confirms.
  EXPECT_EQ(Wnd::GetCapture(), &button);
  // Cleared while the button is still down, so the one click counted next comes from the release.
  frame_.seen.clear();
  input.MouseUp();
  ASSERT_TRUE(Pump([&] { return frame_.Count(msg::kCommand, CommandWParam(55, notify::kButtonClicked)) == 1; }));
  EXPECT_EQ(Wnd::GetCapture(), nullptr);

  input.MouseMove(outside);
  ASSERT_TRUE(Pump([&] { return !button.State().hot; })) << "the leave notice clears the hover";
}

// A page whose background changes across it, as a gradient page's does.
class TwoColourPage : public Wnd {
 public:
  static constexpr ColorRef kLeft = MakeRgb(200, 30, 30);
  static constexpr ColorRef kRight = MakeRgb(30, 30, 200);

 protected:
  bool OnEraseBackground(Canvas& canvas) override {
    const Rect all = GetClientRect();
    // Rect takes edges, not sizes: in a page 400 wide the left half ends at x 200, where the right
    // half starts.
    canvas.FillRect({all.left, all.top, all.Width() / 2, all.bottom}, kLeft);
    canvas.FillRect({all.Width() / 2, all.top, all.right, all.bottom}, kRight);
    return true;
  }
};

// The text control draws only its text: the page shows through around it,
// each part of the page where it lies under the control.
TEST_F(ControlsTest, HtmlTextLetsThePageBackgroundShow) {
  TwoColourPage page;
  ASSERT_TRUE(page.Create(&frame_, {0, 0, 400, 200}, style::kChild | style::kVisible));
  HtmlStatic text;
  // Across the page's middle (x 200).
  ASSERT_TRUE(text.Create(&page, {150, 50, 250, 150}, style::kChild | style::kVisible));
  text.SetHtml(u"<u>x</u>");
  const auto image = page.PrintToImage();
  // The control's lower corners hold no text.
  EXPECT_TRUE(testing::Near(image->PixelAt(152, 147), TwoColourPage::kLeft, 0))
      << testing::SaveForInspection(*image, "html-background");
  // The control spans x 150 to 250, so its two lower corners lie on different halves. A control
  // that filled itself with one colour, or drew the page from the page's own corner, would fail
  // one of the two checks.
  EXPECT_TRUE(testing::Near(image->PixelAt(247, 147), TwoColourPage::kRight, 0));
  text.DestroyWindow();
  page.DestroyWindow();
}

// Drops blanks and counts Enter and Esc.
class NoBlankEdit : public Edit {
 public:
  int enters = 0;
  int escapes = 0;

 protected:
  LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override {
    if (message == msg::kChar) {
      enters += w == 13;
      escapes += w == 27;
      // A result other than 0 tells Edit's character handler that the key is used up, so the field
      // never receives the blank.
      if (w == u' ') return 1;
    }
    return Edit::WindowProc(message, w, l);
  }
};

TEST_F(ControlsTest, EditOffersEachCharacterToItsWindowFirst) {
  NoBlankEdit edit;
  ASSERT_TRUE(edit.Create(&frame_, {10, 10, 210, 40}, style::kChild | style::kVisible, u"", 78));
  // Simulated keys go to whatever has the focus, not to a window named in the call.
  edit.SetFocus();
  testing::VirtualInput input;
  input.Type("a b");
  ASSERT_TRUE(Pump([&] { return edit.GetText() == u"ab"; })) << "the blank was dropped";
  input.Key(0x0D);
  input.Key(0x1B);
  ASSERT_TRUE(Pump([&] { return edit.enters == 1 && edit.escapes == 1; }));
}

// A top-level window's native goes when the loop is idle, with its fields:
// an edit whose object went first is not reached from its field's handlers
// (a change or a lost focus still coming from the field).
TEST_F(ControlsTest, AFieldThatOutlivesItsEditReachesItNoMore) {
  RecordingWnd window;
  ASSERT_TRUE(window.Create(nullptr, {60, 60, 360, 200}, style::kVisible, u"Going"));
  auto edit = std::make_unique<Edit>();
  ASSERT_TRUE(edit->Create(&window, {10, 10, 210, 40}, style::kChild | style::kVisible, u"", 79));
  // The plain pointer is good only until field_gone is set, which is why that is checked before
  // the field is used again.
  auto* field = static_cast<wxTextCtrl*>(edit->Native());
  bool field_gone = false;
  field->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& e) {
    // Destroy events of child windows travel up to their parents, so the sender is compared.
    if (e.GetEventObject() == field) field_gone = true;
    e.Skip();
  });
  // The order matters: the native window waits for the idle loop, and nothing pumps between these
  // calls, so the edit goes first and its field remains.
  window.DestroyWindow();
  edit.reset();
  ASSERT_FALSE(field_gone) << "the field went with its edit: nothing outlived it";
  window.seen.clear();
  // SetValue raises a text event, whose handler now finds its weak pointer expired and tells the
  // parent nothing.
  field->SetValue(wxT("late"));
  // The event is made by hand, so the test does not depend on the field having had the focus.
  wxFocusEvent lost(wxEVT_KILL_FOCUS, field->GetId());
  lost.SetEventObject(field);
  field->ProcessWindowEvent(lost);
  EXPECT_TRUE(window.seen.empty());
  // The destroy handler writes to a local of this test, so the field must be gone before the test
  // returns.
  ASSERT_TRUE(Pump([&] { return field_gone; }));
}

}  // namespace
}  // namespace platform::ui
