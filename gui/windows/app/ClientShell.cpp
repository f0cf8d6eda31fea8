/*
 * Turns the controller's requests into calls on the main frame, the desktop shell and two login
 * dialogs made on demand. The frame is fetched from the application at each call and may be null,
 * so no pointer to it is kept here. The sign-in dialog and the debug one come from the same
 * builder; only the first has a listener for its pages, and only it can be deleted and made anew.
 */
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
  // Posted, not sent: the caller goes on at once, and the frame shows itself when its message loop
  // gets there. Without a frame the request is dropped.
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

std::unique_ptr<CLoginDialog> CClientShell::MakeLoginDialog(IPageEventSink* page_events, const std::string& email) {
  auto dialog = std::make_unique<CLoginDialog>(parts_.login_pages, shell_);
  // The result is never null: a failed Create is logged and the object is handed back all the
  // same, so callers dereference it without a check.
  if (!dialog->Create(nullptr, page_events, platform::text::Utf8ToUtf16(email))) {
    TARVO_LOGGER(logger);
    logger.Info("the login dialog could not be made");
  }
  return dialog;
}

CLoginDialog& CClientShell::Login() {
  // The e-mail is read only when the dialog is made; a later change shows up after
  // DeleteLoginDialog has made room for a new one.
  if (!login_) login_ = MakeLoginDialog(parts_.page_events, parts_.login_email());
  return *login_;
}

IMultipageContainer& CClientShell::GetLoginPageContainer() { return Login().Container(); }

void CClientShell::ShowLoginDialog() { Login().ShowAndActivate(); }

void CClientShell::HideLoginDialog() {
  // Hiding must not create a dialog, so this bypasses Login().
  if (login_) login_->Hide();
}

void CClientShell::DeleteLoginDialog() { login_.reset(); }

void CClientShell::ShowDebugLoginDialog() {
  // Nobody hears its pages: it only shows them.
  if (!debug_login_) debug_login_ = MakeLoginDialog(nullptr, {});
  debug_login_->ShowAndActivate();
}

namespace {

// The extension a save dialog adds to a name typed without one: that of the
// filter's first pattern ("Archive with logs (*.zip)|*.zip||" gives ".zip").
std::string DefaultExtension(const std::u16string& filter) {
  const size_t bar = filter.find(u'|');
  if (bar == std::u16string::npos) return {};
  const size_t end = filter.find(u'|', bar + 1);
  // In the example above the bars stand at 25 and 31, so five characters, "*.zip", are taken.
  // Without a second bar the rest of the filter is the pattern.
  const std::u16string pattern = filter.substr(bar + 1, end == std::u16string::npos ? end : end - bar - 1);
  // What follows "*." must be a plain extension: "*.*" and "*.zip;*.7z" give none, "*.tar.gz"
  // gives ".tar.gz".
  if (pattern.rfind(u"*.", 0) != 0 || pattern.find_first_of(u"*?/", 2) != std::u16string::npos) return {};
  return platform::text::Utf16ToUtf8(pattern.substr(1));
}

}  // namespace

std::string CClientShell::AskSavePath(const std::string& default_name, const std::u16string& filter) {
  const char* home = std::getenv("HOME");
  // The extension is added unconditionally, so default_name must come without one: "logs" becomes
  // "logs.zip" under HOME, or under the current directory when HOME is unset.
  return (std::filesystem::path(home ? home : ".") / (default_name + DefaultExtension(filter))).string();
}

void CClientShell::ShowFileInFolder(const std::string& path) {
  // The desktop's file manager opens the folder; the path is an argument,
  // never a command line.
  shell_.StartProgram("/usr/bin/xdg-open", {platform::text::Utf8ToUtf16(std::filesystem::path(path).parent_path().string())});
}

void CClientShell::RestartAndQuit() {
  // The new start is made first, while this process still runs its loop.
  RestartGui();
  ui::MessageLoop::Quit();
}
