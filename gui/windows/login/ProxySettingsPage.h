#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/windows/common/ProxySettings.h"
#include "gui/windows/view/BasePage.h"
#include "gui/windows/widgets/CheckBox.h"
#include "gui/windows/widgets/GradientButton.h"
#include "gui/windows/widgets/NotificationHtmlStatic.h"
#include "gui/windows/widgets/ProxyPanels.h"

// Page 13: whether the service reaches the account server through a proxy,
// its type, host and port, and the user and password it asks for. Show
// loads what the service link holds; OK hands the fields to the page flow
// as page event 45057, Cancel sends 45058. The page checks nothing.
//
// The service never hands out a stored password: where one is stored, the
// empty password field shows a placeholder, and an OK without a newly typed
// password sends an empty one, which the service reads as "keep it" for
// the same user. Window thread only.
class CProxySettingsPage : public CBasePage {
 public:
  static constexpr int kPageId = 13;
  static constexpr int kUseProxyId = 45074;
  static constexpr int kAuthId = 45075;
  static constexpr int kOkId = 45057;
  static constexpr int kCancelId = 45058;
  static constexpr int kVirtualKeyReturn = 0x0D;
  static constexpr int kVirtualKeyEscape = 0x1B;

  using Loader = std::function<std::shared_ptr<const tarvo::control::ProxySettings>()>;

  // `load` gives the service link's settings; null reads them through
  // TA_GetProxySettings.
  explicit CProxySettingsPage(Loader load = nullptr);

  bool CreatePage(platform::ui::Wnd* parent) override;
  void Show() override;
  void ShowError(const std::u16string& text) override;

  // OK or Enter: page event 45057 with the eight keys.
  void OnSave();
  // Cancel or Escape: page event 45058.
  void OnCancel();
  void UpdateEnables();
  // The eight keys as OnSave sends them.
  tarvo::CVariantsMap BuildParams();

  CCustomCheckbox& UseProxyBox() { return use_proxy_; }
  CCustomCheckbox& AuthBox() { return auth_; }
  CMWProxySettings& ServerPane() { return server_; }
  CMWProxyAuth& AuthPane() { return auth_pane_; }
  CWGradientButtonDark& OkButton() { return ok_; }
  CWGradientButtonDark& CancelButton() { return cancel_; }
  CNotificationHtmlStatic* Notification() const { return notification_.get(); }

 protected:
  void CreateChildren() override;
  void LayoutChildren() override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  bool PreTranslateKeyDown(platform::ui::Wnd* target, platform::ui::WPARAM key) override;

 private:
  void SendEvent(int code, const tarvo::CVariantsMap* params);

  Loader load_;
  CCustomCheckbox use_proxy_;
  CMWProxySettings server_;
  CCustomCheckbox auth_;
  CMWProxyAuth auth_pane_;
  CWGradientButtonDark ok_;
  CWGradientButtonDark cancel_;
  std::shared_ptr<CNotificationHtmlStatic> notification_;
};

// What TA_GetProxySettings holds, as a record (the default one when the
// link delivers nothing).
std::shared_ptr<const tarvo::control::ProxySettings> LoadProxySettingsFromServiceLink();
