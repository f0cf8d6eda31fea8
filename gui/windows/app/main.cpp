// The desktop client program.
#include <memory>

#include "gui/windows/TaskManager.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/app/CommandIds.h"
#include "gui/windows/app/TarvoGuiApp.h"
#include "gui/windows/controller/IController.h"
#include "gui/windows/i18n/ClientPaths.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/ClientLogging.h"
#include "gui/windows/utils/Launch.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/MessageLoop.h"
#include "platform/ui/window/WindowThread.h"

namespace ui = platform::ui;

namespace {

CTarvoGuiApp* g_app = nullptr;

// The shell's own controller: the client's log, the window-thread queue and
// the commands that open and close the window.
class ShellController : public IController {
 public:
  void SetTaskManager(std::shared_ptr<tarvo::gui::CTaskManager> tasks) override { tasks_ = std::move(tasks); }
  void SetStartedMinimized(bool) override {}
  void Start() override {}
  void Stop() override {}
  bool ProcessTasks() override { return tasks_ && tasks_->ProcessTasks(1); }
  bool OnCmdMsg(unsigned id, int code, ui::CmdUI* cmd_ui) override {
    if (id != cmd::kOpenGui && id != cmd::kQuit) return false;
    if (code == ui::command_code::kUpdateUi) {
      if (cmd_ui) cmd_ui->Enable();
      return true;
    }
    CMainFrame* frame = g_app ? g_app->GetMainFrame() : nullptr;
    if (!frame) return true;
    frame->PostMessage(id == cmd::kOpenGui ? UWM_RESTORE_WINDOW : ui::msg::kClose, 0, 0);
    return true;
  }

 private:
  std::shared_ptr<tarvo::gui::CTaskManager> tasks_;
};

}  // namespace

int main() {
  SetupClientLogging();
  if (!ui::MessageLoop::Start()) return 1;
  std::u16string folder;
  GetExecutableFolder(folder);
  ShellController controller;
  CTarvoGuiApp app(controller, {[](ui::TrayIcon::Delegate* delegate) { return ui::TrayIcon::Create(delegate); },
                                ui::Shell::Create(), std::filesystem::path(folder), GetLaunchArguments(),
                                [](ui::Wnd* owner, const std::u16string& text, unsigned icon) {
                                  ui::MessageBox(owner, text, TranslateId(IDS_APP_NAME), ui::mb::kOk | icon);
                                }});
  g_app = &app;
  const int code = app.Run();
  g_app = nullptr;
  return code;
}
