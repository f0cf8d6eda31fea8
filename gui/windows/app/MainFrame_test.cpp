#include "gui/windows/app/MainFrame.h"

#include <gtest/gtest.h>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/app/CommandIds.h"
#include "gui/windows/app/testing/AppFixture.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/dialogs/AboutDialog.h"
#include "gui/windows/view/SplashPage.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/window/MessageLoop.h"
#include "testing/LogCapture.h"

namespace {

namespace ui = platform::ui;
using gui_app_testing::AppTest;

constexpr unsigned kLeftDown = 0x201;
constexpr unsigned kLeftDouble = 0x203;

class MainFrameTest : public AppTest {};

// A plain start: the window shows at the default size, its tray icon is
// there with its tip, the controller started after the window's creation,
// and the frame's timer drains the window-thread queue.
TEST_F(MainFrameTest, StartShowsTheWindowAtItsDefaultSizeWithTrayIcon) {
  view_.pages[kSplashPage] = [] { return std::make_shared<CSplashPage>([] { return true; }); };
  auto app = MakeApp({});
  ASSERT_TRUE(app->InitInstance());
  CMainFrame* frame = app->GetMainFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->IsWindowVisible());
  EXPECT_EQ(app->DefaultWindowSize(), ScaledSize(360, 480));
  EXPECT_EQ(frame->GetClientRect().GetSize(), app->DefaultWindowSize());
  EXPECT_TRUE(frame->View().Exists());
  EXPECT_EQ(frame->View().GetDlgCtrlID(), 0xE900);
  ASSERT_NE(frame->View().Container(), nullptr);
  EXPECT_EQ(frame->View().Container()->GetCurrentPageId(), kSplashPage) << "the start page";
  frame->View().Container()->SetPageMode(kSplashPage, 3);
  ASSERT_NE(tray_, nullptr);
  EXPECT_EQ(tray_->calls, std::vector<std::string>{"add"});
  EXPECT_EQ(tray_->tip, u"Velmora");
  EXPECT_EQ(controller_.calls,
            (std::vector<std::string>{"SetTaskManager", "SetStartedMinimized 0", "Start"}));

  bool ran = false;
  app->Tasks()->Queue([&] { ran = true; });
  EXPECT_TRUE(Pump([&] { return ran; })) << "timer 531 runs the queue's tasks";

  Pump([] { return false; });  // let the window paint
  auto shot = frame->PrintToImage();
  ASSERT_NE(shot, nullptr);
  gui_app_testing::KeepScreenshot(*shot, "main-window");

  frame->SendMessage(ui::msg::kClose);
  EXPECT_FALSE(frame->Exists());
  EXPECT_EQ(tray_->calls, (std::vector<std::string>{"add", "delete"}));
  app->ExitInstance();
  EXPECT_EQ(controller_.calls.back(), "Stop");
}

// Started "minimize": created hidden with its tray icon; the tray toggles
// it, the balloon comes the first time it hides only, and nothing else may
// show it while the user wants it hidden.
TEST_F(MainFrameTest, MinimizedStartStaysHiddenUntilTheTrayShowsIt) {
  auto app = MakeApp({u"MINIMIZE"});
  ASSERT_TRUE(app->InitInstance());
  CMainFrame* frame = app->GetMainFrame();
  EXPECT_FALSE(frame->IsWindowVisible());
  EXPECT_EQ(controller_.calls[1], "SetStartedMinimized 1");
  ASSERT_NE(tray_, nullptr);
  EXPECT_TRUE(tray_->shown);

  frame->ShowWindow(true);
  EXPECT_TRUE(Pump([&] { return !frame->IsWindowVisible(); })) << "an unwanted show is undone";

  frame->SendMessage(CMainFrame::kTrayCallbackMessage, CMainFrame::kTrayIconId, kLeftDown);
  EXPECT_TRUE(frame->IsWindowVisible());
  EXPECT_TRUE(frame->IsShownByUser());
  frame->SendMessage(CMainFrame::kTrayCallbackMessage, 7, kLeftDown);
  EXPECT_TRUE(frame->IsWindowVisible()) << "another icon's click is not ours";
  frame->SendMessage(CMainFrame::kTrayCallbackMessage, CMainFrame::kTrayIconId, kLeftDouble);
  EXPECT_FALSE(frame->IsWindowVisible());
  EXPECT_EQ(tray_->calls.back(), "balloon Velmora: Velmora is still running and you can open it by clicking on the icon");

  frame->SendMessage(CMainFrame::kTrayCallbackMessage, CMainFrame::kTrayIconId, kLeftDown);
  frame->SendMessage(CMainFrame::kTrayCallbackMessage, CMainFrame::kTrayIconId, kLeftDown);
  EXPECT_EQ(std::count_if(tray_->calls.begin(), tray_->calls.end(),
                          [](const std::string& call) { return call.starts_with("balloon"); }),
            1)
      << "once per user";
  app->ExitInstance();
}

// The restore message brings the hidden window up and to the front.
TEST_F(MainFrameTest, RestoreMessageBringsTheWindowToTheFront) {
  auto app = MakeApp({u"minimize"});
  ASSERT_TRUE(app->InitInstance());
  CMainFrame* frame = app->GetMainFrame();
  ASSERT_FALSE(frame->IsWindowVisible());
  EXPECT_EQ(frame->SendMessage(UWM_RESTORE_WINDOW), 0);
  EXPECT_TRUE(frame->IsWindowVisible());
  EXPECT_EQ(shell_->raised, std::vector<ui::Wnd*>{frame});
  app->ExitInstance();
}

// A logoff or shutdown may go on, and the main window notes that it was asked.
TEST_F(MainFrameTest, TheSessionMayEnd) {
  auto app = MakeApp({});
  ASSERT_TRUE(app->InitInstance());
  auto& log = velmora::test::LogCapture::Get();
  log.Clear();
  EXPECT_TRUE(ui::MessageLoop::QueryEndSession());
  EXPECT_TRUE(log.Contains("CMainFrame::OnQueryEndSession", "WM_QUERYENDSESSION"));
  EXPECT_TRUE(app->GetMainFrame()->Exists());
  app->ExitInstance();
}

// The tray menu asks the controller, then the application, for each item's
// state: items nobody answers for are disabled.
TEST_F(MainFrameTest, TrayMenuItemsTakeTheirStatesFromTheCommandRouting) {
  controller_.enabled = {cmd::kOpenGui, cmd::kQuit, cmd::kLogout, cmd::kToggleAutostart};
  controller_.disabled = {cmd::kSaveLogs};
  auto app = MakeApp({});
  ASSERT_TRUE(app->InitInstance());
  ui::Menu* menu = app->Menus().Find(CAppMenus::kTrayMenu);
  ASSERT_NE(menu, nullptr);
  menu->UpdateUi(*app->GetMainFrame());
  const struct {
    unsigned id;
    bool enabled;
  } cases[] = {
      {cmd::kOpenGui, true},  {cmd::kAbout, true},           {cmd::kHelp, false},
      {cmd::kCheckUpdates, true}, {cmd::kToggleAutostart, true}, {cmd::kSaveLogs, false},
      {cmd::kLogout, true},   {cmd::kQuit, true},
  };
  for (const auto& c : cases) EXPECT_EQ(menu->IsEnabled(c.id), c.enabled) << c.id;

  app->GetMainFrame()->SendMessage(ui::msg::kCommand, ui::CommandWParam(cmd::kQuit, 0));
  EXPECT_EQ(controller_.executed, std::vector<unsigned>{cmd::kQuit}) << "the controller runs its commands";
  app->ExitInstance();
}

// The account server's version as the controller gives it to the About
// box: unknown at first, it arrives while the box is open; then the user
// closes the box.
struct ArrivingServerVersion : tarvo::gui::CAboutDialog::Delegate {
  ui::Wnd* main_window = nullptr;
  int reads = 0, requests = 0;
  std::u16string version;
  std::u16string GetServerVersion() override {
    ++reads;
    return version;
  }
  void RequestServerVersion(std::function<void()> answered) override {
    ++requests;
    version = u"4.3";
    answered();
    for (ui::Wnd* window : main_window->Children()) {
      if (dynamic_cast<tarvo::gui::CAboutDialog*>(window)) {
        window->PostMessage(ui::msg::kClose);
      }
    }
  }
};

// About opens the About box over the main window, which takes the server's
// version from the controller's side, under the task queue's modal mark.
TEST_F(MainFrameTest, AboutShowsTheAboutBoxWithTheServersVersion) {
  auto app = MakeApp({});
  ASSERT_TRUE(app->InitInstance());
  ArrivingServerVersion versions;
  versions.main_window = app->GetMainFrame();
  app->SetServerVersionSource(&versions);
  ASSERT_TRUE(app->OnCmdMsg(cmd::kAbout, ui::command_code::kExecute, nullptr));
  EXPECT_EQ(versions.requests, 1);
  EXPECT_EQ(versions.reads, 2) << "asked when made, and again when the answer came";
  EXPECT_TRUE(messages_.empty()) << "a box of its own, not a message box";
  EXPECT_TRUE(app->Tasks()->TryBeginModal()) << "the modal mark was given back";
  app->Tasks()->EndModal();

  ASSERT_TRUE(app->Tasks()->TryBeginModal());
  ASSERT_TRUE(app->OnCmdMsg(cmd::kAbout, ui::command_code::kExecute, nullptr));
  EXPECT_EQ(versions.requests, 1) << "no box while another modal window is up";
  app->Tasks()->EndModal();
  app->ExitInstance();
}

// Placement at the tray icon: centred on it, kept inside the work area by
// its edges, also for a work area that does not start at 0.
TEST(MainFramePlacementTest, CentresOnTheIconInsideTheWorkArea) {
  const ui::Rect frame{50, 60, 410, 540};  // 360 x 480
  const struct {
    const char* name;
    ui::Rect work;
    std::optional<ui::Rect> icon;
    ui::Point expected;
  } cases[] = {
      {"no icon keeps the place", {0, 0, 1920, 1040}, std::nullopt, {50, 60}},
      {"icon with room", {0, 0, 1920, 1040}, ui::Rect{900, 300, 916, 316}, {728, 68}},
      {"bottom right tray", {0, 0, 1920, 1040}, ui::Rect{1880, 1050, 1896, 1066}, {1560, 560}},
      {"top left tray", {0, 24, 1920, 1080}, ui::Rect{4, 2, 20, 18}, {0, 24}},
      {"work area right of 0", {1920, 0, 3840, 1040}, ui::Rect{3800, 1050, 3816, 1066}, {3480, 560}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CMainFrame::PlaceNearTrayIcon(c.work, frame, c.icon), c.expected) << c.name;
  }
}

}  // namespace
