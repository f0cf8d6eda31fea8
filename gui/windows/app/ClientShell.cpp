#include "gui/windows/app/ClientShell.h"

#include <cstdlib>
#include <filesystem>

#include "common/Core/Logging.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/app/TarvoGuiApp.h"
#include "gui/windows/dialogs/CustomErrorDialog.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/Launch.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/MessageLoop.h"

namespace ui = platform::ui;

CClientShell::CClientShell(CTarvoGuiApp& app, ui::Shell& shell, Parts parts)
    : app_(app), shell_(shell), parts_(std::move(parts)) {}

CClientShell::~CClientShell() = default;

int CClientShell::MessageBox(const std::u16string& text, const std::u16string& caption, unsigned type) {
  return ui::MessageBox(app_.GetMainFrame(), text, caption.empty() ? TranslateId(IDS_APP_NAME) : caption, type);
}

void CClientShell::OpenUrl(const std::string& url) { shell_.OpenUrl(platform::text::Utf8ToUtf16(url)); }

void CClientShell::PostRestoreWindow() {
  if (CMainFrame* frame = app_.GetMainFrame()) frame->PostMessage(UWM_RESTORE_WINDOW);
}

void CClientShell::HideMainWindow() {
  if (CMainFrame* frame = app_.GetMainFrame()) frame->HideToTray();
}

void CClientShell::ShowNoDriverError(bool remote, bool usb, const std::u16string& node_name) {
  tarvo::gui::CNoDriverErrorDialog dialog;
  dialog.remote = remote;
  dialog.usb = usb;
  dialog.node_name = node_name;
  dialog.Run(app_.GetMainFrame());
}

void CClientShell::ShowLoginBannedError() {
  tarvo::gui::CLoginBannedErrorDialog dialog;
  dialog.Run(app_.GetMainFrame());
}

CLoginDialog& CClientShell::Login() {
  if (!login_) {
    login_ = std::make_unique<CLoginDialog>(parts_.login_pages, shell_);
    // A top-level window of its own, not owned by the main window.
    if (!login_->Create(nullptr, parts_.page_events, platform::text::Utf8ToUtf16(parts_.login_email()))) {
      TARVO_LOGGER(logger);
      logger.Info("the login dialog could not be made");
    }
  }
  return *login_;
}

IMultipageContainer& CClientShell::GetLoginPageContainer() { return Login().Container(); }

void CClientShell::ShowLoginDialog() { Login().ShowAndActivate(); }

void CClientShell::HideLoginDialog() {
  if (login_) login_->Hide();
}

void CClientShell::DeleteLoginDialog() { login_.reset(); }

std::string CClientShell::AskSavePath(const std::string& default_name, const std::u16string&) {
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home ? home : ".") / default_name).string();
}

void CClientShell::ShowFileInFolder(const std::string& path) {
  // The desktop's file manager opens the folder; the path is an argument,
  // never a command line.
  shell_.StartProgram("/usr/bin/xdg-open", {platform::text::Utf8ToUtf16(std::filesystem::path(path).parent_path().string())});
}

void CClientShell::RestartAndQuit() {
  RestartGui();
  ui::MessageLoop::Quit();
}
