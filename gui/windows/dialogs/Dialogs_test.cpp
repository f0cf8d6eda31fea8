#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gui/windows/Scaling.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/dialogs/AboutDialog.h"
#include "gui/windows/dialogs/CustomErrorDialog.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/testing/VirtualInput.h"
#include "platform/ui/window/MessageLoop.h"

namespace tarvo::gui {
namespace {

namespace ui = platform::ui;

bool Pump(const std::function<bool()>& done) {
  return ui::MessageLoop::PumpUntil(done, std::chrono::seconds(15));
}

TEST(ErrorDialogButtons, CentredWithAGapBetweenTenAndFifty) {
  SetScreenScale(ScreenScale{});
  const struct {
    int client;
    int width;
    int count;
    std::vector<int> lefts;
    const char* why;
  } kRows[] = {
      {480, 100, 1, {190}, "one button centred"},
      {480, 100, 2, {115, 265}, "room for 93: the gap stops at 50"},
      {300, 100, 2, {33, 166}, "a third of the room, 33"},
      {220, 100, 2, {5, 115}, "narrow: the gap stays 10"},
      {480, 100, 3, {45, 190, 335}, "a quarter of the room, 45"},
      {400, 120, 3, {10, 140, 270}, "exactly the minimum"},
      {360, 120, 3, {-10, 120, 250}, "no room: still 10 apart"},
      {480, 100, 0, {}, "no buttons"},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(GetButtonXPositions(row.client, row.width, row.count), row.lefts) << row.why;
  }
}

TEST(AboutTexts, CopyrightSignReplacesBothSpellings) {
  EXPECT_EQ(WithCopyrightSign(u"(c) Nembris, (C) 2026 (c)"), u"\u00A9 Nembris, \u00A9 2026 \u00A9");
  EXPECT_EQ(WithCopyrightSign(u"no mark"), u"no mark");
}

class DialogTest : public ui::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    SetScreenScale(ScreenScale{});
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
  }
  template <typename D>
  void Open(D& dialog) {
    ASSERT_TRUE(dialog.CreateModeless(nullptr, ui::Rect::FromOriginSize({60, 60}, ScaledSize(480, 210)), u"Error"));
    bool painted = false;
    Pump([&] {
      painted = true;
      return painted;
    });
  }
};

using DialogTestAtScale = gui_testing::AtScreenScale<DialogTest>;

TEST_P(DialogTestAtScale, NoDriverTextsButtonsAndHelp) {
  const struct {
    bool remote, usb;
    std::u16string name;
    std::u16string expected_start;
  } kCases[] = {
      {false, true, u"", u"Can't connect to the device - your local computer does not have Nembris virtual USB driver"},
      {false, false, u"", u"Can't connect to the device - your local computer does not have Nembris virtual serial port"},
      {true, true, u"lab", u"Can't connect to the device - your remote computer  (lab) does not have Nembris virtual USB"},
      {true, false, u"", u"Can't connect to the device - your remote computer  does not have Nembris virtual serial port"},
  };
  for (const auto& c : kCases) {
    CNoDriverErrorDialog dialog;
    dialog.remote = c.remote;
    dialog.usb = c.usb;
    dialog.node_name = c.name;
    std::vector<std::u16string> opened;
    dialog.SetUrlOpener([&](const std::u16string& url) { opened.push_back(url); });
    Open(dialog);
    EXPECT_EQ(dialog.Message().GetText().substr(0, c.expected_start.size()), c.expected_start);
    EXPECT_EQ(dialog.GetWindowText(), u"Error");
    ASSERT_EQ(dialog.Buttons().size(), 2u);
    EXPECT_EQ(dialog.Buttons()[0]->Caption(), u"Help");
    EXPECT_EQ(dialog.Buttons()[1]->Caption(), u"OK");
    // The buttons (30 high) sit 35 above the bottom edge, centred.
    const CSize client = dialog.GetClientSize();
    const CPoint left = dialog.Buttons()[0]->GetPosition();
    const CPoint right = dialog.Buttons()[1]->GetPosition();
    EXPECT_EQ(left.y, client.cy - ScaleY(35) - ScaleY(30));
    const std::vector<int> centred = GetButtonXPositions(client.cx, dialog.Buttons()[1]->GetSize().cx, 2);
    EXPECT_EQ((std::vector<int>{left.x, right.x}), centred) << "centred";
    EXPECT_LE(std::abs(left.x - (client.cx - right.x - dialog.Buttons()[1]->GetSize().cx)), 1);
    if (c.remote && c.usb) {
      auto image = dialog.PrintToImage();
      ASSERT_TRUE(image);
      gui_app_testing::KeepScreenshot(*image, AtThisScale("error-no-driver-remote-usb"));
    }
    // Command 1 (also Enter) opens the guide and leaves the dialog open.
    dialog.SendMessage(ui::msg::kCommand, ui::CommandWParam(ui::id::kOk, 0), 0);
    dialog.SendMessage(ui::msg::kKeyDown, 0x0D, 0);
    EXPECT_EQ(opened, (std::vector<std::u16string>(2, u"https://www.velmora.net/wiki/user-guides/")));
    EXPECT_TRUE(dialog.Exists());
    dialog.SendMessage(ui::msg::kCommand, ui::CommandWParam(ui::id::kCancel, 0), 0);
    EXPECT_FALSE(dialog.Exists()) << "OK closes it";
  }
}

TEST_P(DialogTestAtScale, BlockedAccountOpensTheContactsPage) {
  CLoginBannedErrorDialog dialog;
  dialog.contacts_url = u"https://www.velmora.net/contacts/?from=client";
  std::vector<std::u16string> opened;
  dialog.SetUrlOpener([&](const std::u16string& url) { opened.push_back(url); });
  Open(dialog);
  EXPECT_EQ(dialog.Title().GetText(), u"Login failed");
  EXPECT_EQ(dialog.Buttons()[0]->Caption(), u"Contact us");
  auto image = dialog.PrintToImage();
  ASSERT_TRUE(image);
  gui_app_testing::KeepScreenshot(*image, AtThisScale("error-login-banned"));
  const ui::Pixel corner = image->PixelAt(3, 3);
  EXPECT_EQ(ui::MakeRgb(corner.red, corner.green, corner.blue), 0xF1F1F1u);
  dialog.SendMessage(ui::msg::kCommand, ui::CommandWParam(ui::id::kOk, 0), 0);
  EXPECT_EQ(opened, std::vector<std::u16string>{u"https://www.velmora.net/contacts/?from=client"});
  EXPECT_TRUE(dialog.Exists());
  dialog.DestroyWindow();
}

// A dialog whose texts the test chooses.
class TextsDialog : public CCustomErrorDialog {
 public:
  std::u16string title, message;

 protected:
  void CreateChildren() override {
    CCustomErrorDialog::CreateChildren();
    SetTitle(title);
    SetMessage(message);
    CreateButtons({{u"Retry", true, 1}, {u"OK", false, 2}});
    LayoutChildren();
  }
};

TEST_F(DialogTest, LongTitleWidensAndLongMessageHeightensByTheExcess) {
  TextsDialog plain;
  plain.title = u"Short";
  plain.message = u"One line.";
  Open(plain);
  EXPECT_EQ(plain.GetClientSize(), (CSize{480, 210}));

  TextsDialog wide;
  wide.title = std::u16string(60, u'W');
  wide.message = u"One line.";
  Open(wide);
  EXPECT_EQ(wide.GetClientSize().cx, wide.Title().GetSize().cx + 90);
  EXPECT_EQ(wide.Title().GetPosition().x, 45);

  TextsDialog tall;
  tall.title = u"Short";
  std::u16string long_text;
  for (int i = 0; i < 60; ++i) long_text += u"many words ";
  tall.message = long_text;
  Open(tall);
  const int message_height = tall.Message().CalcTextSize(long_text, 480 - 90, 10000).cy;
  ASSERT_GT(message_height, 55);
  EXPECT_EQ(tall.GetClientSize().cy, 210 + message_height - 55);
  EXPECT_EQ(tall.Buttons()[0]->GetPosition().y, tall.GetClientSize().cy - 65) << "the buttons move down";
  auto image = tall.PrintToImage();
  ASSERT_TRUE(image);
  gui_app_testing::KeepScreenshot(*image, "error-long-message");
  // The text runs across the whole width, not only left of the title.
  int ink_right = 0;
  const CPoint at = tall.Message().GetPosition();
  for (int y = at.y; y < at.y + message_height; ++y) {
    for (int x = 45; x < 480; ++x) {
      if (image->PixelAt(x, y).red < 0x80) ink_right = std::max(ink_right, x);
    }
  }
  EXPECT_GT(ink_right, 380);
  plain.DestroyWindow();
  wide.DestroyWindow();
  tall.DestroyWindow();
}

struct FakeVersions : CAboutDialog::Delegate {
  std::u16string version;
  int requests = 0;
  std::function<void()> answer;
  std::u16string GetServerVersion() override { return version; }
  void RequestServerVersion(std::function<void()> answered) override {
    ++requests;
    answer = std::move(answered);
  }
};

TEST_P(DialogTestAtScale, AboutShowsTheServerVersionAtOnceOrWhenItArrives) {
  FakeVersions known;
  known.version = u"4.2.1";
  CAboutDialog with_version(&known);
  with_version.SetModuleVersion(u"1.0.7");
  Open(with_version);
  EXPECT_EQ(with_version.ServerVersionLine().GetText(), u"Server version 4.2.1");
  EXPECT_EQ(known.requests, 0);
  EXPECT_EQ(with_version.InfoText(),
            u"Velmora\r\nVersion 1.0.7\r\nServer version 4.2.1\r\n" + with_version.Notice().GetText() + u"\r\n");
  EXPECT_EQ(with_version.Notice().GetText().find(u"(c)"), std::u16string::npos);
  auto image = with_version.PrintToImage();
  ASSERT_TRUE(image);
  gui_app_testing::KeepScreenshot(*image, AtThisScale("about"));

  FakeVersions later;
  CAboutDialog waiting(&later);
  waiting.SetModuleVersion(u"1.0.7");
  Open(waiting);
  EXPECT_EQ(waiting.ServerVersionLine().GetText(), u"");
  EXPECT_EQ(later.requests, 1);
  EXPECT_EQ(waiting.InfoText(), u"Velmora\r\nVersion 1.0.7\r\n" + waiting.Notice().GetText() + u"\r\n")
      << "an empty server line is left out";
  // The notice sits centred, 24 (scaled) above the bottom edge.
  const CSize notice = waiting.Notice().GetSize();
  EXPECT_EQ(waiting.Notice().GetPosition(),
            (CPoint{(waiting.GetClientRect().Width() - notice.cx) / 2,
                    waiting.GetClientRect().Height() - notice.cy - ScaleY(24)}));
  later.version = u"4.3";
  later.answer();
  ASSERT_TRUE(Pump([&] { return !waiting.ServerVersionLine().GetText().empty(); }));
  EXPECT_EQ(waiting.ServerVersionLine().GetText(), u"Server version 4.3");
  const int width = waiting.GetClientRect().Width();
  EXPECT_EQ(waiting.ServerVersionLine().GetPosition().x, (width - waiting.ServerVersionLine().GetSize().cx) / 2);

  CAboutDialog alone(nullptr);
  alone.SetModuleVersion(u"1.0.7");
  Open(alone);
  EXPECT_EQ(alone.ServerVersionLine().GetText(), u"");
  with_version.DestroyWindow();
  waiting.DestroyWindow();
  alone.DestroyWindow();
}
TEST_F(DialogTest, EscapeClosesTheAboutBox) {
  CAboutDialog about(nullptr);
  Open(about);
  about.SetFocus();
  ui::testing::VirtualInput input;
  input.MoveTo(about, {10, 10});  // a display without window manager gives keys to the window under the mouse
  input.Key(0x1B);
  ASSERT_TRUE(Pump([&] { return !about.Exists(); }));
}

INSTANTIATE_TEST_SUITE_P(Scales, DialogTestAtScale, gui_testing::ScreenshotScales());

}  // namespace
}  // namespace tarvo::gui
