#include "gui/windows/app/UpdateLibrary.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "gui/windows/app/CommandIds.h"
#include "gui/windows/app/UpdateLibraryAbi.h"
#include "gui/windows/app/testing/AppFixture.h"
#include "gui/windows/utils/Registry.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"

namespace {

namespace ui = platform::ui;
using gui_app_testing::AppTest;

const std::filesystem::path kFakeFolder = std::filesystem::path(FAKE_UPDATE_LIBRARY).parent_path();
constexpr char kBuiltInAddress[] = "https://downloads.velmora.net/products/velmora/windows/update/settings.xml";

// The stand-in update library, told what to do, and the calls it saw.
class UpdateLibraryTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    log_ = std::filesystem::path(folder_.path()) / "calls.txt";
    setenv("VELMORA_FAKE_UPDATE_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_FAKE_UPDATE");
    unsetenv("VELMORA_FAKE_UPDATE_LOG");
    AppTest::TearDown();
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  void RunModalTasks(CTarvoGuiApp& app) {
    while (app.Tasks()->ProcessTasks(1)) {
    }
  }

  velmora::test::TempFolder folder_;
  std::filesystem::path log_;
};

// The library is told the built-in address and the version, gets the main
// window and its callbacks, and is closed when the program ends.
TEST_F(UpdateLibraryTest, BoundFromTheProgramFolderAndClosedAtExit) {
  auto app = MakeApp({}, kFakeFolder);
  ASSERT_TRUE(app->InitInstance());
  EXPECT_TRUE(app->GetMainFrame()->IsWindowVisible());
  app->ExitInstance();
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "Set_OnCloseApplication");
  EXPECT_EQ(calls[1], "Set_OnUpdatesAvailable");
  EXPECT_EQ(calls[2], "Update_SetParentWnd window");
  EXPECT_TRUE(calls[3].starts_with(std::string("Update_Init ") + kBuiltInAddress + " ")) << calls[3];
  EXPECT_EQ(calls[4], "Update_Check");
  EXPECT_EQ(calls[5], "Update_Close");
}

TEST_F(UpdateLibraryTest, PreferenceReplacesTheAddressExactly) {
  CRegistry key;
  key.Create(u"HKEY_CURRENT_USER\\Software\\Nembris\\Velmora\\Settings", 0, platform::registry::KEY_ALL_ACCESS);
  key.SetString(u"UpdateXmlUrl", u"https://updates.example.test/x.xml?a=1");
  auto app = MakeApp({}, kFakeFolder);
  ASSERT_TRUE(app->InitInstance());
  app->ExitInstance();
  EXPECT_TRUE(Calls().at(3).starts_with("Update_Init https://updates.example.test/x.xml?a=1 ")) << Calls().at(3);
}

// Its start answering 1 ends the program before any window shows.
TEST_F(UpdateLibraryTest, LibraryThatAsksToEndEndsTheStart) {
  setenv("VELMORA_FAKE_UPDATE", "end", 1);
  auto app = MakeApp({}, kFakeFolder);
  EXPECT_FALSE(app->InitInstance());
  EXPECT_FALSE(app->KeepRunning());
  EXPECT_FALSE(app->GetMainFrame()->IsWindowVisible());
  app->ExitInstance();
  EXPECT_EQ(Calls().back(), "Update_Close");
}

// Its close request, from a thread of its own, closes the main window on
// the window thread, which ends the program.
TEST_F(UpdateLibraryTest, CloseRequestFromItsThreadClosesTheMainWindow) {
  setenv("VELMORA_FAKE_UPDATE", "close", 1);
  auto app = MakeApp({}, kFakeFolder);
  ASSERT_TRUE(app->InitInstance());
  CMainFrame* frame = app->GetMainFrame();
  EXPECT_TRUE(Pump([&] {
    app->OnIdle();
    return !frame->Exists();
  }));
  EXPECT_EQ(tray_->calls.back(), "delete");
  app->ExitInstance();
}

// The manual check reports each outcome in a message box, and the result
// callbacks are taken back before the box shows.
TEST_F(UpdateLibraryTest, ManualCheckReportsItsOutcome) {
  const struct {
    const char* mode;
    std::u16string text;
    unsigned icon;
  } cases[] = {
      {"error", CUpdateLibrary::CheckErrorText(), ui::mb::kIconError},
      {"none", u"Currently there are no updates available.", ui::mb::kIconInformation},
  };
  EXPECT_EQ(CUpdateLibrary::CheckErrorText(),
            u"An error occurred while checking for updates. Please try again later. In case the problem still "
            u"persists, email us at support@velmora.net or check for updates at our website.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    setenv("VELMORA_FAKE_UPDATE", c.mode, 1);
    messages_.clear();
    auto app = MakeApp({}, kFakeFolder);
    ASSERT_TRUE(app->InitInstance());
    ASSERT_TRUE(app->OnCmdMsg(cmd::kCheckUpdates, ui::command_code::kExecute, nullptr));
    RunModalTasks(*app);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].first, c.text);
    EXPECT_EQ(messages_[0].second, c.icon);
    const std::vector<std::string> calls = Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Set_OnError null"), calls.end());
    app->ExitInstance();
    std::filesystem::remove(log_);
  }
}

// Without the library the client runs; the log names the full path it
// looked at, and only the manual check tells the user.
TEST_F(UpdateLibraryTest, MissingLibraryIsLoggedAndTheProgramGoesOn) {
  auto& log = velmora::test::LogCapture::Get();
  log.Clear();
  auto app = MakeApp({}, folder_.path());
  ASSERT_TRUE(app->InitInstance());
  const std::string missing = (std::filesystem::absolute(folder_.path()) / update_abi::kFileName).string();
  EXPECT_EQ(log.Matching({"no update library at "}).size(), 1u);
  EXPECT_TRUE(log.Contains("", "no update library at " + missing + ": "))
      << "the line names the full path the library was looked for at";
  EXPECT_TRUE(app->GetMainFrame()->IsWindowVisible());
  EXPECT_TRUE(messages_.empty());
  app->OnCmdMsg(cmd::kCheckUpdates, ui::command_code::kExecute, nullptr);
  RunModalTasks(*app);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].first, CUpdateLibrary::CheckErrorText());
  app->ExitInstance();
}

}  // namespace
