#pragma once

#include <functional>
#include <memory>

#include "gui/windows/controller/ControllerPorts.h"
#include "gui/windows/view/LoginDialog.h"

class CTarvoGuiApp;

// The window side of the client's controller in the program: message
// boxes over the main window, the shell, and the login dialog with the
// sign-in pages, made on first use. Window thread only.
class CClientShell : public tarvo::gui::IControllerShell {
 public:
  struct Parts {
    // The sign-in pages of the login dialog, by id.
    CMultipageView::PageMakers login_pages;
    // Who hears the dialog's pages, and the last sign-in e-mail.
    IPageEventSink* page_events = nullptr;
    std::function<std::string()> login_email;
    // Fetches every known account's picture again.
    std::function<void()> reload_avatars;
  };

  // The application outlives the shell.
  CClientShell(CTarvoGuiApp& app, platform::ui::Shell& shell, Parts parts);
  ~CClientShell() override;

  int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned type) override;
  void OpenUrl(const std::string& url) override;
  void PostRestoreWindow() override;
  void HideMainWindow() override;
  void ShowNoDriverError(bool remote, bool usb, const std::u16string& node_name) override;
  void ShowLoginBannedError() override;
  IMultipageContainer& GetLoginPageContainer() override;
  void ShowLoginDialog() override;
  void HideLoginDialog() override;
  void DeleteLoginDialog() override;
  void ShowDebugLoginDialog() override;
  // No save dialog on this desktop yet: the archive goes to the default
  // name, with the filter's extension, in the user's home folder.
  std::string AskSavePath(const std::string& default_name, const std::u16string& filter) override;
  void ShowFileInFolder(const std::string& path) override;
  void RestartAndQuit() override;
  void ReloadAvatars() override { parts_.reload_avatars(); }

  // Null until first used.
  CLoginDialog* LoginDialog() const { return login_.get(); }
  CLoginDialog* DebugLoginDialog() const { return debug_login_.get(); }

 private:
  CLoginDialog& Login();
  // A top-level dialog of the sign-in pages, not owned by the main window.
  std::unique_ptr<CLoginDialog> MakeLoginDialog(IPageEventSink* page_events, const std::string& email);

  CTarvoGuiApp& app_;
  platform::ui::Shell& shell_;
  Parts parts_;
  std::unique_ptr<CLoginDialog> login_;
  std::unique_ptr<CLoginDialog> debug_login_;
};
