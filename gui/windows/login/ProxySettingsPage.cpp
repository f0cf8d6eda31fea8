/*
 * Fills the proxy form from a loaded record, keeps its parts enabled to match the choices made,
 * and packs the fields into one parameter map for the page flow. Show reads a fresh record each
 * time, and clicks or a changed proxy type lead to UpdateEnables. The OK button and Enter meet in
 * OnSave, the Cancel button and Escape in OnCancel, and both leave through SendEvent. The widgets
 * themselves hold the state; no copy of the record is kept.
 */
#include "gui/windows/login/ProxySettingsPage.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/common/Facade.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/JsonText.h"
#include "gui/windows/login/PageEventOut.h"

namespace ui = platform::ui;
using tarvo::control::ProxySettings;

std::shared_ptr<const ProxySettings> LoadProxySettingsFromServiceLink() {
  // Zeroed means VT_EMPTY, so the conversion below has a valid value to read even if the call
  // leaves it untouched.
  VARIANT out{};
  TA_GetProxySettings(&out, -1);
  Json::Value json;
  JsonFromVariant(out, json);
  return ProxySettings::FromJson(json);
}

CProxySettingsPage::CProxySettingsPage(Loader load) : load_(std::move(load)) {
  // Tests the member, not the parameter, which has been moved from by now.
  if (!load_) load_ = LoadProxySettingsFromServiceLink;
}

bool CProxySettingsPage::CreatePage(ui::Wnd* parent) { return CreatePageWindow(parent, u"ProxySettingsPage"); }

void CProxySettingsPage::CreateChildren() {
  for (auto [box, id, caption] :
       {std::tuple{&use_proxy_, kUseProxyId, IDSP_PROXY_SETTINGS}, std::tuple{&auth_, kAuthId, IDSP_PROXY_AUTH}}) {
    // The server pane is created between the two boxes, so the children come into being in their
    // order from top to bottom.
    if (box == &auth_) server_.Create(ui::Rect::FromOriginSize({0, 0}, {1, 1}), this);
    box->CreateWithDefaultImages(this, id);
    box->SetTextColor(0);
    box->SetFont(ScaleY(18), false, false);
    box->SetText(TranslateId(caption));
    box->SetBackgroundColor(GetBackgroundColor());
    box->RecalcLayout();
  }
  auth_pane_.Create(ui::Rect::FromOriginSize({0, 0}, {1, 1}), this);
  ok_.SetText(TranslateId(IDSD_BTN_OK));
  ok_.Create(this, kOkId, false);
  cancel_.SetText(TranslateId(IDS_BTN_CANCEL));
  cancel_.Create(this, kCancelId, false);
  LayoutChildren();
  // Show has not loaded a record yet, so this matches the panes to the boxes' initial state.
  UpdateEnables();
}

void CProxySettingsPage::LayoutChildren() {
  const int w = size_.cx;
  const int h = size_.cy;
  int top = ScaleY(20);
  if (notification_) {
    notification_->SetSize({w, ScaleY(30)});
    // Adds the bar's height, not its bottom edge, so the offset does not depend on where the bar
    // stands while it moves. At scale 1 a bar 30 high takes the first box from y = 20 to 50.
    if (notification_->IsShown()) top += notification_->GetBottom() - notification_->GetPosition().y;
  }
  use_proxy_.SetPosition({ScaleX(40), top});
  const int pane_width = w - 2 * ScaleX(20);
  server_.SetRect(ui::Rect::FromOriginSize({ScaleX(20), use_proxy_.GetBottom() + ScaleY(15)}, {pane_width, ScaleY(120)}));
  auth_.SetPosition({ScaleX(40), server_.GetBottom() + ScaleY(15)});
  auth_pane_.SetRect(ui::Rect::FromOriginSize({ScaleX(20), auth_.GetBottom() + ScaleY(15)}, {pane_width, ScaleY(120)}));
  // The buttons hang from the bottom right corner, so a notification bar does not move them.
  const CSize cancel = cancel_.GetSize();
  cancel_.SetPosition({w - cancel.cx - ScaleX(40), h - cancel.cy - ScaleY(20)});
  ok_.SetPosition({cancel_.GetPosition().x - ok_.GetSize().cx - ScaleX(15), cancel_.GetPosition().y});
}

void CProxySettingsPage::Show() {
  CBasePage::Show();
  // Whatever was typed before is overwritten by the record. A loader must not return null, as the
  // record is read straight away.
  const auto record = load_();
  use_proxy_.SetChecked(record->enabled);
  server_.SetValues(record->proxy_type, record->host, record->port);
  auth_.SetChecked(record->auth_enabled);
  auth_pane_.SetValues(record->user, record->password);
  // Never the password itself: only that one is kept.
  auth_pane_.PasswordEdit().SetCueBanner(
      TranslateId(record->password_stored ? IDSP_PROXY_PASSWORD_STORED : IDSP_HINT_PASSWORD), false);
  // Comes last because it reads both boxes and the proxy type set above.
  UpdateEnables();
}

void CProxySettingsPage::ShowError(const std::u16string& text) {
  notification_ = std::make_shared<CNotificationHtmlStatic>(std::vector<ui::AppCommand>{});
  notification_->Create(CNotification::kError, text, {0, 0, size_.cx, ScaleY(30)}, this);
}

void CProxySettingsPage::UpdateEnables() {
  const bool use = use_proxy_.IsChecked();
  server_.SetEnable(use);
  auth_.SetEnable(use);
  // A ticked authorization box counts only while the proxy is on. With both ticked and "socks4"
  // chosen, the user field is enabled and the password field is not.
  const bool auth = use && auth_.IsChecked();
  // SOCKS4 carries a user name only.
  const bool password = auth && server_.GetProxyType() != "socks4";
  auth_pane_.SetEnable(auth, password);
}

tarvo::CVariantsMap CProxySettingsPage::BuildParams() {
  tarvo::CVariantsMap params;
  // Disabled fields are sent too, so the receiver has to look at "proxy_settings" and "proxy_auth"
  // first.
  params.SetBool("proxy_settings", use_proxy_.IsChecked());
  params.SetStdString("proxy_type", server_.GetProxyType());
  params.SetStdString("proxy_server", server_.GetHost());
  params.SetStdString("proxy_port", server_.GetPort());
  // A fixed string, whatever the loaded record says.
  params.SetStdString("proxy_dns", "true");
  params.SetBool("proxy_auth", auth_.IsChecked());
  params.SetStdString("proxy_user", auth_pane_.GetUser());
  params.SetStdString("proxy_passwd", auth_pane_.GetPassword());
  return params;
}

void CProxySettingsPage::OnSave() {
  const tarvo::CVariantsMap params = BuildParams();
  // The map lives on this stack frame, so the pointer is valid only during the call.
  SendEvent(kOkId, &params);
}

void CProxySettingsPage::OnCancel() { SendEvent(kCancelId, nullptr); }

void CProxySettingsPage::SendEvent(int code, const tarvo::CVariantsMap* params) {
  SendEventOfPage(*this, kPageId, code, params);
}

bool CProxySettingsPage::PreTranslateKeyDown(ui::Wnd*, ui::WPARAM key) {
  if (key == kVirtualKeyReturn) {
    OnSave();
    return true;
  }
  if (key == kVirtualKeyEscape) {
    OnCancel();
    return true;
  }
  return false;
}

ui::LRESULT CProxySettingsPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCommand && ui::CommandCode(w) == ui::notify::kButtonClicked) {
    switch (ui::CommandId(w)) {
      case kUseProxyId:
      case kAuthId:
        UpdateEnables();
        return 0;
      case kOkId:
        OnSave();
        return 0;
      case kCancelId:
        OnCancel();
        return 0;
    }
  }
  if (message == UWM_PROXY_CHANGED) {
    // The choice of type decides whether the password field is usable.
    UpdateEnables();
    return 0;
  }
  return CBasePage::WindowProc(message, w, l);
}
