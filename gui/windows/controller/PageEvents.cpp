/*
 * Turns what the user does on a page into a page change, a command to the service or a call to the
 * shell. Pages live in two containers: Main() holds the main window's pages, and
 * GetPageContainer(true) holds the sign-in pages. The proxy page can be shown in either, so
 * login_proxy_return_page_ remembers the sign-in page to go back to, with -1 meaning that none is
 * waiting. A sign-in puts its page in mode 1 before the command is sent and returns it to mode 0
 * when the command is refused.
 */
#include "gui/windows/common/ProxySettings.h"
#include "gui/windows/controller/ControllerHost.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui {
namespace {

// A null map, a missing key and a value that is not text all give an empty string, so callers
// can't tell them apart. Wide text is converted, while narrow text is passed on unchanged.
std::string Utf8Param(const CVariantsMap* parameters, const char* key) {
  if (!parameters) return {};
  const CVariantsMap::Value value = parameters->Get(key);
  if (const auto* wide = std::get_if<std::u16string>(&value)) return platform::text::Utf16ToUtf8(*wide);
  if (const auto* narrow = std::get_if<std::string>(&value)) return *narrow;
  return {};
}

bool BoolParam(const CVariantsMap* parameters, const char* key) {
  return parameters && parameters->GetBool(key, false);
}

}  // namespace

void CControllerPages::OnPageEvent(int page, int code, const CVariantsMap* parameters) {
  IMultipageContainer& main = Main();
  switch (page) {
    case kProxySettingsPage:
      if (code == kEventApply) ApplyProxySettings(parameters);
      // Apply and Back both leave the page. Apply doesn't wait for the service's answer, which
      // comes later through the callback set in ApplyProxySettings.
      if (code != kEventApply && code != kEventBack) return;
      if (login_proxy_return_page_ != -1) {
        ReturnFromLoginProxyPage();
      } else {
        ChoosePage();
      }
      return;
    case kSplashPage:
      if (code == kEventBack || code == kEventSplashTimer) {
        // The timer can fire after another page has replaced the splash, and that page must stay.
        if (main.GetCurrentPageId() != kSplashPage) return;
        // Back counts in any mode, the timer only in mode 0. A timer event in mode 3 therefore
        // goes on to ChoosePage() even without the service.
        const bool waiting_start = code == kEventBack || main.GetPageMode(kSplashPage) == 0;
        if (controller_->GetServiceState() != kPipeConnected && waiting_start) {
          main.SetPageMode(kSplashPage, 3);
        } else {
          ChoosePage();
        }
      }
      return;
    case kActivityPage:
      if (code == kEventBack) ChoosePage();
      if (code == kEventClearActivity && controller_->GetModel()) controller_->GetModel()->ClearActivities();
      return;
    case kLoginStubPage:
      if (code == kEventBack) controller_->Deps().shell->PostRestoreWindow();
      if (code == kEventSignIn) controller_->ShowLoginDialog();
      return;
    case kLoginEmailPage:
      if (code == kEventSignIn) SignInWithEmail(parameters);
      if (code == kEventRegister && controller_->GetModel()) {
        controller_->Deps().shell->OpenUrl(controller_->GetModel()->GetRegistrationUrl(Utf8Param(parameters, "email")));
      }
      if (code == kEventProxyLink) ShowLoginProxyPage();
      return;
    case kLoginTokenPage:
      if (code == kEventBack) GetPageContainer(true).ShowPage(kLoginEmailPage);
      if (code == kEventSignIn) SignInWithToken(parameters);
      if (code == kEventProxyLink) ShowLoginProxyPage();
      return;
    default:
      return;
  }
}

void CControllerPages::ShowLoginProxyPage() {
  IMultipageContainer& login = GetPageContainer(true);
  const int page = login.GetCurrentPageId();
  // Mode 1 means that a sign-in request is under way, so the link is ignored until it ends.
  if (login.GetPageMode(page) == 1) return;
  // The proxy page opens where the link was clicked, and the sign-in page
  // comes back when it is left.
  login_proxy_return_page_ = page;
  login.ShowPage(kProxySettingsPage);
}

void CControllerPages::ReturnFromLoginProxyPage() {
  const int page = login_proxy_return_page_;
  // Reset first, so that the next Apply or Back on the proxy page chooses a main page again.
  login_proxy_return_page_ = -1;
  GetPageContainer(true).ShowPage(page);
}

void CControllerPages::SignInWithEmail(const CVariantsMap* parameters) {
  IMultipageContainer& login = GetPageContainer(true);
  const int page = login.GetCurrentPageId();
  login.SetPageMode(page, 1);
  email_ = Utf8Param(parameters, "email");
  password_ = Utf8Param(parameters, "password");
  // True means only that the request was accepted. The page stays in mode 1 and the password is
  // kept, whereas a refusal clears the password at once and unlocks the page.
  if (controller_->Commands().LoginComputer(email_, password_)) {
    controller_->SetLoginEmail(email_);
    return;
  }
  password_.clear();
  login.SetPageMode(page, 0);
  login.ShowError(TranslateId(IDS_OPERATION_ERROR));
}

void CControllerPages::SignInWithToken(const CVariantsMap* parameters) {
  IMultipageContainer& login = GetPageContainer(true);
  login.SetPageMode(kLoginTokenPage, 1);
  if (controller_->Commands().LoginComputerByToken(Utf8Param(parameters, "key"))) return;
  login.SetPageMode(kLoginTokenPage, 0);
  login.ShowError(TranslateId(IDS_OPERATION_ERROR));
}

void CControllerPages::ApplyProxySettings(const CVariantsMap* parameters) {
  const auto record = control::ProxySettings::Create(
      BoolParam(parameters, "proxy_settings"), Utf8Param(parameters, "proxy_type"),
      Utf8Param(parameters, "proxy_server"), Utf8Param(parameters, "proxy_port"), Utf8Param(parameters, "proxy_dns"),
      BoolParam(parameters, "proxy_auth"), Utf8Param(parameters, "proxy_user"), Utf8Param(parameters, "proxy_passwd"));
  // The answer may arrive after the pages are gone, so the callback holds only a weak reference
  // and then does nothing.
  std::weak_ptr<CControllerPages> weak = weak_from_this();
  controller_->Commands().SetProxySettings(control::ProxySettings::ToJson(*record), [weak](const CVariantsMap& result) {
    if (const auto pages = weak.lock()) pages->OnSetProxySettingsResult(result);
  });
}

}  // namespace tarvo::gui
