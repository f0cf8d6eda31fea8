/*
 * Drives the client from start to end: Run calls InitInstance, pumps messages while OnIdle drains
 * a shared task queue, and finishes with ExitInstance. Start-up first claims a named mutex, so a
 * second client only signals the running one and leaves. Window, controller and update library
 * meet here: commands go to the controller before the application's own, and the library's
 * callbacks come back as queued tasks. Each start-up step relies on earlier ones, so their order
 * matters.
 */
#include "gui/windows/app/TarvoGuiApp.h"

#include <algorithm>

#include "common/Core/Logging.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/TaskManager.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/app/CommandIds.h"
#include "gui/windows/app/InstanceWait.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/controller/IController.h"
#include "gui/windows/utils/ModuleVersion.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/MessageLoop.h"

namespace ui = platform::ui;
using namespace std::chrono_literals;

namespace {

// Each wait for the client that runs is this long.
constexpr auto kInstanceWait = 100ms;

// Only ASCII A to Z are folded, so "Restart" matches "restart" ('R' is 82, 82 - 65 + 97 = 114,
// 'r') while accented letters must match exactly. The sizes are compared first because std::equal
// reads as many units from b as a has.
bool EqualsIgnoringCase(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

CTarvoGuiApp::CTarvoGuiApp(IController& controller, Desktop desktop)
    : controller_(controller),
      desktop_(std::move(desktop)),
      tasks_(std::make_shared<tarvo::gui::CTaskManager>()),
      menus_(*desktop_.shell) {
  controller_.SetTaskManager(tasks_);
}

// Members go in reverse order of declaration: the update library first, then the main window, then
// the menus and preferences that were handed to it.
CTarvoGuiApp::~CTarvoGuiApp() = default;

bool CTarvoGuiApp::HasArgument(const std::u16string& name) const {
  return std::any_of(desktop_.arguments.begin(), desktop_.arguments.end(),
                     [&](const std::u16string& argument) { return EqualsIgnoringCase(argument, name); });
}

bool CTarvoGuiApp::AcquireSingleInstance(bool restart) {
  if (!instance_mutex_) instance_mutex_ = platform::sync::NamedMutex::Create(kMutexName);
  // Without a mutex there is nothing to wait for, as when its wait fails.
  if (!instance_mutex_) return true;
  if (tarvo::gui::WaitForInstanceMutex(restart, [this] { return instance_mutex_->Wait(kInstanceWait); })) return true;
  ui::BroadcastRegisteredMessage(kRestoreWindowMessageName);
  // Dropping the mutex here leaves ExitInstance, which still runs, with nothing to release.
  instance_mutex_.reset();
  return false;
}

bool CTarvoGuiApp::InitInstance() {
  TARVO_LOGGER(logger);
  if (!AcquireSingleInstance(HasArgument(u"restart"))) {
    logger.Info("another client runs: it was asked to come to the front");
    return false;
  }
  broadcasts_ = ui::BroadcastReceiver::Start();
  SetPictureFolder(desktop_.program_folder / "pictures");
  menus_.PreLoadState();
  preferences_.Load();
  const ui::Size dpi = ui::MessageLoop::ScreenDpi();
  SetScreenScale(ScreenScale::FromDpi(dpi.cx, dpi.cy));
  default_size_ = ScaledSize(kDefaultWindowSize);
  const bool minimized = HasArgument(u"minimize");
  controller_.SetStartedMinimized(minimized);

  // The view is moved out of desktop_, so the window can be built only once per application
  // object. The command callback captures this, which holds because the window is a member.
  main_frame_ = std::make_unique<CMainFrame>(CMainFrame::Parts{
      controller_, preferences_, menus_, *desktop_.shell, desktop_.make_tray, default_size_,
      [] { ui::MessageLoop::Quit(); }, std::move(desktop_.view),
      [this](unsigned id, int code, ui::CmdUI* cmd_ui) { return OwnCommand(id, code, cmd_ui); }});
  main_frame_->LoadFrame(!minimized);
  SetClientSize(*main_frame_, default_size_);
  // Must be set before Bind: the library can clear it through the delegate during its check, and
  // Bind reads it afterwards to choose between going on and ending.
  keep_running_ = true;

  update_library_ = std::make_unique<CUpdateLibrary>(static_cast<CUpdateLibrary::Delegate&>(*this));
  const CUpdateLibrary::Outcome outcome =
      update_library_->Bind(desktop_.program_folder, CUpdateLibrary::DescriptionAddress(preferences_.GetUpdateXmlUrl()),
                            GetModuleVersionString(nullptr));
  // The window already exists at this point; Run still calls ExitInstance, which destroys it.
  if (outcome == CUpdateLibrary::Outcome::kEnd) return false;

  menus_.BuildPopupMenus();
  if (minimized) {
    main_frame_->ShowWindow(false);
  } else {
    main_frame_->ShowFromTray();
  }
  main_frame_->UpdateWindow();
  return true;
}

// The controller stops while the window still exists, and the mutex goes last, so a client waiting
// to restart gets in only after the window and the update library are gone. After an early failure
// the pointers are null and their steps do nothing.
int CTarvoGuiApp::ExitInstance() {
  controller_.Stop();
  if (main_frame_ && main_frame_->Exists()) main_frame_->DestroyWindow();
  menus_.DestroyPopupMenus();
  preferences_.SaveDefaultSize();
  update_library_.reset();
  broadcasts_.reset();
  instance_mutex_.reset();
  return 0;
}

// One task per call, so that window messages get their turn between tasks.
bool CTarvoGuiApp::OnIdle() { return tasks_->ProcessTasks(1); }

int CTarvoGuiApp::Run() {
  if (InitInstance()) ui::MessageLoop::Run([this] { return OnIdle(); });
  return ExitInstance();
}

bool CTarvoGuiApp::OnCmdMsg(unsigned id, int code, ui::CmdUI* cmd_ui) {
  if ((code == ui::command_code::kExecute || code == ui::command_code::kUpdateUi) &&
      controller_.OnCmdMsg(id, code, cmd_ui)) {
    return true;
  }
  return OwnCommand(id, code, cmd_ui);
}

bool CTarvoGuiApp::OwnCommand(unsigned id, int code, ui::CmdUI* cmd_ui) {
  if (id != cmd::kCheckUpdates && id != cmd::kAbout) return false;
  // A state query must not run the command, so it is answered here as enabled. Checking for
  // updates stays enabled even when no library was loaded, as CheckManually then shows an error
  // text.
  if (code == ui::command_code::kUpdateUi) {
    if (cmd_ui) cmd_ui->Enable();
    return true;
  }
  if (id == cmd::kCheckUpdates) {
    update_library_->CheckManually();
  } else {
    ShowAbout();
  }
  return true;
}

void CTarvoGuiApp::ShowAbout() {
  // When the modal state is already taken the dialog is dropped, not queued, unlike ShowMessage. A
  // successful begin must be paired with EndModal.
  if (!tasks_->TryBeginModal()) return;
  tarvo::gui::CAboutDialog about(server_versions_);
  about.Run(main_frame_.get());
  tasks_->EndModal();
}

void CTarvoGuiApp::ShowMessage(std::u16string text, unsigned icon) {
  // The queue holds its modal state while the task runs.
  const ui::WindowHandle owner = main_frame_ ? main_frame_->Handle() : 0;
  // The task carries the handle and looks the window up when it runs, since the window may be gone
  // by then. The text and the show function are held by the task itself, so it needs nothing from
  // this object.
  tasks_->QueueModal([owner, show = desktop_.show_message, text = std::move(text), icon] {
    show(ui::Wnd::FromHandle(owner), text, icon);
  });
}

void CTarvoGuiApp::RunOnWindowThread(std::function<void()> task) { tasks_->RunOrQueue(std::move(task)); }
