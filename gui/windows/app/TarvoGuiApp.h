#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/windows/app/AppMenus.h"
#include "gui/windows/app/MainFrame.h"
#include "gui/windows/app/UpdateLibrary.h"
#include "gui/windows/dialogs/AboutDialog.h"
#include "gui/windows/utils/UserPreferences.h"
#include "platform/sync/NamedMutex.h"
#include "platform/ui/window/MessageBroadcast.h"

namespace tarvo::gui {
class CTaskManager;
}

// The desktop client's application: runs once per user, loads the
// preferences, measures the screen, creates the main window (which starts
// the controller), binds the auto-update library, drains the window-thread
// task queue when idle, and at the end stops the controller and lets go of
// what it holds. Window thread only, except the update library's callbacks.
class CTarvoGuiApp : private CUpdateLibrary::Delegate {
 public:
  static constexpr char kMutexName[] = "Local\\VelmoraGUIMutex";
  static constexpr platform::ui::Size kDefaultWindowSize{360, 480};

  // What the application takes from the desktop; tests give fakes.
  struct Desktop {
    CMainFrame::TrayFactory make_tray;
    std::unique_ptr<platform::ui::Shell> shell;
    // The program's folder, where the update library lies.
    std::filesystem::path program_folder;
    std::vector<std::u16string> arguments;
    // The pages of the main window and who hears their events.
    CChildView::Parts view;
    // A message box over the main window (text, icon flags).
    std::function<void(platform::ui::Wnd* owner, const std::u16string& text, unsigned icon)> show_message;
  };

  CTarvoGuiApp(IController& controller, Desktop desktop);
  ~CTarvoGuiApp() override;
  CTarvoGuiApp(const CTarvoGuiApp&) = delete;
  CTarvoGuiApp& operator=(const CTarvoGuiApp&) = delete;

  // Start-up; false ends the program before its message loop (another
  // client runs, or the update library said so).
  bool InitInstance();
  // Shut-down; also after a failed start-up.
  int ExitInstance();
  // One task of the window-thread queue; false when none waited.
  bool OnIdle();
  // Start-up, message loop, shut-down: the program's exit code.
  int Run();

  // The controller first, then the application's own commands.
  bool OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui);

  CMainFrame* GetMainFrame() const { return main_frame_.get(); }
  CAppMenus& Menus() { return menus_; }
  UserPreferences& Preferences() { return preferences_; }
  const std::shared_ptr<tarvo::gui::CTaskManager>& Tasks() const { return tasks_; }
  platform::ui::Size DefaultWindowSize() const { return default_size_; }
  bool KeepRunning() const override { return keep_running_; }
  // Where the About box takes the account server's version from; null
  // leaves that line out. It outlives the application's windows.
  void SetServerVersionSource(tarvo::gui::CAboutDialog::Delegate* source) { server_versions_ = source; }

 private:
  bool HasArgument(const std::u16string& name) const;
  bool AcquireSingleInstance(bool restart);
  bool OwnCommand(unsigned id, int code, platform::ui::CmdUI* ui);
  void ShowAbout();

  // CUpdateLibrary::Delegate
  platform::ui::Wnd* MainWindow() override { return main_frame_.get(); }
  void ClearKeepRunning() override { keep_running_ = false; }
  void ShowMessage(std::u16string text, unsigned icon) override;
  void RunOnWindowThread(std::function<void()> task) override;

  IController& controller_;
  Desktop desktop_;
  std::unique_ptr<platform::sync::NamedMutex> instance_mutex_;
  std::unique_ptr<platform::ui::BroadcastReceiver> broadcasts_;
  std::shared_ptr<tarvo::gui::CTaskManager> tasks_;
  platform::ui::Size default_size_ = kDefaultWindowSize;
  UserPreferences preferences_;
  CAppMenus menus_;
  std::unique_ptr<CMainFrame> main_frame_;
  std::unique_ptr<CUpdateLibrary> update_library_;
  bool keep_running_ = false;
  tarvo::gui::CAboutDialog::Delegate* server_versions_ = nullptr;
};
