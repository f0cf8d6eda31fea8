/*
 * Holds the state of the e-mail sign-in page and the hooks through which its base class and the
 * page flow drive it. Input comes in through window messages or OnEnter, passes the local checks
 * in OnLogin, and goes out through SendEvent under the page's id. The flow answers with
 * SetPageMode or ShowError, and parameters carry the e-mail address between pages.
 */
#pragma once

#include <string>
#include <vector>

#include "gui/windows/GradientCdc.h"
#include "gui/windows/login/PageWithIconTitle.h"
#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/GradientLoginButton.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "gui/windows/widgets/Throbber.h"

// Page 21, the login dialog's start page: e-mail and password checked here,
// then handed to the page flow as a page event. Drawn on a four-colour
// gradient. Modes: 0 idle, 1 busy, 2 wrong password. Window thread only.
class CLoginEmailPage : public CPageWithIconTitle {
 public:
  static constexpr int kPageId = 21;
  static constexpr int kEmailId = 45068;
  static constexpr int kPasswordId = 45069;
  // Serves both as the button's control id and as the code of the event sent; kCreateAccountId
  // doubles up in the same way.
  static constexpr int kLoginId = 45059;
  static constexpr int kCreateAccountId = 45061;
  // An event code only; no control has this id. It is sent when the notification's proxy settings
  // command arrives.
  static constexpr int kProxySettingsEvent = 45067;
  static constexpr unsigned kIcon = 1100;

  enum Mode { kIdle = 0, kBusy = 1, kWrongPassword = 2 };

  CLoginEmailPage();

  bool CreatePage(platform::ui::Wnd* parent) override;
  void Hide() override;
  void SetInitialFocus() override;
  void LoadParams(const tarvo::CVariantsMap& params) override;
  void SaveParams(tarvo::CVariantsMap& params) override;
  void SetParam(const std::string& key, const tarvo::CVariantsMap::Value& value) override;
  bool GetParam(const std::string& key, tarvo::CVariantsMap::Value& value) override;
  void SetSize(platform::ui::Size size) override;
  void ShowError(const std::u16string& text) override;
  void SetPageMode(int mode) override;
  // The last mode set, even one that SetPageMode did not act on.
  int GetPageMode() override { return mode_; }
  void OnEnter() override { OnLogin(); }

  // Log-in button or Enter: the local checks, then page event 45059.
  void OnLogin();
  // Create-account link: page event 45061.
  void OnCreateAccount();

  CBEditVlm& EmailField() { return email_; }
  CBEditVlm& PasswordField() { return password_; }
  CGradientLoginButton& LoginButton() { return login_button_; }
  CHyperlink& CreateAccountLink() { return create_account_; }
  CThrobber& BusyIndicator() { return busy_; }
  const CStaticText& LoginLabel() const { return login_label_; }
  const CStaticText& PasswordLabel() const { return password_label_; }
  const CStaticText& NoAccountText() const { return no_account_; }
  int Gap() const { return gap_; }

 protected:
  platform::ui::Point GetIconPos() override;
  platform::ui::Point GetTitlePos() override;
  void OnEditErrorReset(int control_id) override;
  std::vector<platform::ui::AppCommand> NotificationCommands() override;
  void CreateChildren() override;
  void LayoutChildren() override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  void SetFieldError(CBEditVlm& field, bool on);
  void SendEvent(int code, const tarvo::CVariantsMap* params);

  // Declared before the widgets below that get its address, so it is built before them and
  // destroyed after them.
  CGradientCdc gradient_;
  CStaticText login_label_;
  CBEditVlm email_;
  CStaticText password_label_;
  CBEditVlm password_;
  CGradientLoginButton login_button_;
  CStaticText no_account_;
  // Pixels between the "no account" text and its link; 0 until CreateChildren measures it.
  int gap_ = 0;
  CHyperlink create_account_;
  CThrobber busy_;
  int mode_ = kIdle;
};
