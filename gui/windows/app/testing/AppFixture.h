/*
 * Runs the real application object in tests against a scripted controller, with recorders in place
 * of the desktop's tray icon, shell and message boxes. The application owns the tray and shell
 * recorders, while the test keeps plain pointers to read them. It also refers to the test's
 * controller and vectors, so it must be destroyed before the test object.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gui/windows/TaskManager.h"
#include "gui/windows/app/TarvoGuiApp.h"
#include "gui/windows/controller/IController.h"
#include "platform/ui/testing/RecordingShell.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"
#include "testing/ScopedMachineRoot.h"

namespace gui_app_testing {

using namespace std::chrono_literals;

// A controller that answers for the commands it was told about and
// records what the application asks of it.
class FakeController : public IController {
 public:
  std::vector<std::string> calls;
  std::set<unsigned> enabled;
  std::set<unsigned> disabled;
  std::vector<unsigned> executed;
  std::shared_ptr<tarvo::gui::CTaskManager> tasks;

  void SetTaskManager(std::shared_ptr<tarvo::gui::CTaskManager> manager) override {
    tasks = std::move(manager);
    calls.push_back("SetTaskManager");
  }
  void SetStartedMinimized(bool minimized) override {
    calls.push_back(minimized ? "SetStartedMinimized 1" : "SetStartedMinimized 0");
  }
  void Start() override { calls.push_back("Start"); }
  void Stop() override { calls.push_back("Stop"); }
  // Needs SetTaskManager to have run first, because tasks is null until then.
  bool ProcessTasks() override { return tasks->ProcessTasks(1); }
  bool OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui) override {
    // An id in neither set returns false; one in both counts as enabled. Only kUpdateUi uses ui,
    // so it may be null for other codes, which are recorded in executed even for a disabled id.
    const bool on = enabled.count(id) != 0;
    if (!on && !disabled.count(id)) return false;
    if (code == platform::ui::command_code::kUpdateUi) {
      ui->Enable(on);
    } else {
      executed.push_back(id);
    }
    return true;
  }
};

// An application on the test's own display and machine root, with the
// recording tray and shell; its message boxes are recorded, not shown.
class AppTest : public platform::ui::testing::WindowTest {
 protected:
  // Moves view_ away, so a second application in the same test gets pages only if view_ is filled
  // again.
  std::unique_ptr<CTarvoGuiApp> MakeApp(std::vector<std::u16string> arguments,
                                        std::filesystem::path program_folder = "/nonexistent") {
    auto shell = std::make_unique<platform::ui::testing::RecordingShell>();
    shell_ = shell.get();
    return std::make_unique<CTarvoGuiApp>(
        controller_,
        CTarvoGuiApp::Desktop{[this](platform::ui::TrayIcon::Delegate*) {
                                auto tray = std::make_unique<platform::ui::testing::RecordingTrayIcon>();
                                tray_ = tray.get();
                                return tray;
                              },
                              std::move(shell), std::move(program_folder), std::move(arguments), std::move(view_),
                              [this](platform::ui::Wnd*, const std::u16string& text, unsigned icon) {
                                messages_.push_back({text, icon});
                              }});
  }
  static bool Pump(const std::function<bool()>& done) { return platform::ui::MessageLoop::PumpUntil(done, 5s); }

  velmora::test::ScopedMachineRoot machine_;
  FakeController controller_;
  // The client view's pages for the next MakeApp.
  CChildView::Parts view_;
  // Null until the application calls the tray factory. Like shell_, it points into an object the
  // application owns and dangles once that is gone.
  platform::ui::testing::RecordingTrayIcon* tray_ = nullptr;
  platform::ui::testing::RecordingShell* shell_ = nullptr;
  std::vector<std::pair<std::u16string, unsigned>> messages_;
};

}  // namespace gui_app_testing
