/*
 * Turns service, model and sign-in events into page changes in the main window and the login
 * dialog. ChoosePage picks a page from the current state in a fixed order of priority; the event
 * handlers call it, or show a page directly when the current page and mode call for something
 * narrower. Two remembered positions, one for a lost service and one for a lost connection, let
 * the user return to the interrupted page. The login_requested_, upgrade_required_ and
 * just_logged_in_ flags carry earlier events into later choices. Results that may arrive off the
 * window thread are passed on through the task manager with weak references.
 */
#include "gui/windows/controller/ControllerPages.h"

#include <cassert>
#include <ctime>

#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/ControllerHost.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {
namespace {

// Page modes the flow sets or reads.
enum PageMode : int {
  kModeInitial = 0,
  kModeBusy = 1,
  kModeWrongPassword = 2,
  kModeWaiting = 3,
  kModeJustSignedIn = 4,
  kModeEdit = 5,
  kModeNoServer = 6,
  kModeTokenRefused = 7,
  kModeRebuild = 10,
};

// How long after a sign-in an offline node still shows the splash page.
constexpr int64_t kOfflineGraceSeconds = 30;
constexpr int kAccountServerHttpsPort = 8063;

const char* YesNo(bool value) { return value ? "true" : "false"; }

int64_t SystemSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

void CControllerPages::PageIdMode::Save(int page, int mode) {
  TARVO_LOGGER(logger);
  page_ = page;
  mode_ = mode;
  logger.Debug("%s: save page = %d, mode = %d", name_, page, mode);
}

void CControllerPages::PageIdMode::Reset() {
  TARVO_LOGGER(logger);
  // Page -1 is what IsSet() reads as nothing remembered.
  page_ = -1;
  mode_ = 0;
  logger.Debug("%s: reset to page = %d, mode = %d", name_, page_, mode_);
}

// Call this before showing the replacement page, since it reads whatever page is current at that
// moment.
void CControllerPages::PageIdMode::SaveCurrent(const IMultipageContainer& container) {
  const int page = container.GetCurrentPageId();
  Save(page, container.GetPageMode(page));
}

CControllerPages::CControllerPages(ControllerHost* controller, Clock clock)
    : controller_(controller), clock_(clock ? std::move(clock) : Clock(SystemSeconds)) {}

void CControllerPages::SetClock(Clock clock) { clock_ = std::move(clock); }

// Has to run before anything that uses Main(), which asserts that the container is set.
void CControllerPages::SetMainContainer(IMultipageContainer* container, const std::string& login_email) {
  container_ = container;
  container_->SetAllowedPages({kSplashPage, kDevicesPage, kActivityPage, kNoServicePage, kOfflinePage,
                               kProxySettingsPage, kUpgradeRequiredPage, kLoginStubPage, kInvalidPage});
  container_->SetParam("email", platform::text::Utf8ToUtf16(login_email));
}

void CControllerPages::AttachModel(IModel* model) {
  assert(model);
  const auto manager = controller_->GetTaskManager();
  // weak_from_this() needs a shared_ptr owner to exist already, so this cannot move into the
  // constructor. The task manager has to be set by now as well, because it wraps both callbacks
  // for the window thread.
  std::weak_ptr<CControllerPages> weak = weak_from_this();
  auto guarded = [weak](void (CControllerPages::*member)()) {
    return [weak, member] {
      // A model change can still be queued when the page flow goes away; the call is then dropped.
      if (const auto pages = weak.lock()) ((*pages).*member)();
    };
  };
  model->AddModelChangedCallback("CControllerPages", manager->WrapForGuiThread(guarded(&CControllerPages::RefreshPages)));
  model->AddOnlineChangedCallback("CControllerPages",
                                  manager->WrapForGuiThread(guarded(&CControllerPages::OnOnlineChanged)));
}

IMultipageContainer& CControllerPages::Main() const {
  // Every page change goes through here, and pages are windows.
  TARVO_CHECK_ON_WINDOW_THREAD();
  assert(container_);
  return *container_;
}

IMultipageContainer& CControllerPages::GetPageContainer(bool login) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  return login ? controller_->Deps().shell->GetLoginPageContainer() : Main();
}

// The order of the tests is the priority: a missing service hides a required upgrade, which hides
// a requested sign-in, which hides the offline page. With the pipe down and upgrade_required_ set,
// for example, the result is kNoServicePage, and the upgrade page comes up at a later choice.
void CControllerPages::ChoosePage() {
  if (page_choice_frozen_) return;
  IMultipageContainer& main = Main();
  IModel* model = controller_->GetModel();
  if (controller_->GetServiceState() != kPipeConnected) {
    main.ShowPage(kNoServicePage);
    // Forgetting the remembered page makes the next connection choose afresh in OnServiceConnected
    // instead of restoring an old page.
    pre_no_service_.Reset();
  } else if (upgrade_required_) {
    main.ShowPage(kUpgradeRequiredPage);
  } else if (login_requested_) {
    main.ShowPage(kLoginStubPage);
    // A minimized start skips the sign-in dialog once. The flag is cleared here, so the next
    // choice that lands on this branch opens it.
    if (started_minimized_) {
      started_minimized_ = false;
    } else {
      controller_->ShowLoginDialog();
    }
  } else if (ShouldShowOfflinePage()) {
    main.ShowPage(kOfflinePage);
    pre_offline_.Reset();
  } else if (!(model && model->IsLoggedIn() && model->IsOnline())) {
    // A null model counts as not signed in and waits on the splash page.
    main.ShowPageWithMode(kSplashPage, kModeWaiting);
  } else {
    main.ShowPageWithMode(kDevicesPage, kModeInitial);
    pre_no_service_.Reset();
    pre_offline_.Reset();
    // Reaching the devices page ends the grace period, so a later loss of connection shows the
    // offline page without delay.
    just_logged_in_ = false;
  }
}

// Just after a sign-in an offline node may simply not have connected yet, so the splash page is
// kept for a while. With login_time_ at 1000, a clock of 1010 gives 10 and no offline page, while
// 1030 gives 30 and the offline page. A negative difference, from a clock set back, also gives the
// offline page.
bool CControllerPages::ShouldShowOfflinePage() const {
  IModel* model = controller_->GetModel();
  if (!model || !model->IsOffline()) return false;
  if (!just_logged_in_) return true;
  const int64_t since = clock_() - login_time_;
  return !(since > 0 && since < kOfflineGraceSeconds);
}

// Sorts the current page by how OnOnlineChanged may treat it: 0 is the splash page, 2 the devices
// page, 1 a page that connection changes normally leave alone, and 3 a state that is waiting for
// the connection. The offline and no-service pages, and no page at all, fall into 3 through the
// default.
int CControllerPages::GetWorkingMode() const {
  const IMultipageContainer& main = Main();
  const int page = main.GetCurrentPageId();
  const int mode = page == -1 ? 0 : main.GetPageMode(page);
  switch (page) {
    case kSplashPage:
      return mode == kModeNoServer ? 3 : 0;
    case kDevicesPage:
      return mode == kModeNoServer ? 3 : 2;
    case kActivityPage:
    case kProxySettingsPage:
    case kLoginStubPage:
    case kUpgradeRequiredPage:
      return 1;
    default:
      return 3;
  }
}

bool CControllerPages::IsDevicesPageShown() const {
  const int page = Main().GetCurrentPageId();
  // The devices page still counts as shown while the no-service page covers it temporarily.
  return page == kDevicesPage || (page == kNoServicePage && pre_no_service_.page() == kDevicesPage);
}

bool CControllerPages::IsPageIdle() const {
  const int page = Main().GetCurrentPageId();
  return Main().GetPageMode(page) != kModeBusy;
}

void CControllerPages::ShowProxySettings() {
  if (Main().GetCurrentPageId() != kNoServicePage) Main().ShowPage(kProxySettingsPage);
}

void CControllerPages::OpenAccountPage() {
  if (IModel* model = controller_->GetModel()) controller_->Deps().shell->OpenUrl(model->GetAccountUrl());
}

void CControllerPages::RefreshDevicesPage() { Main().RefreshPage(kDevicesPage); }

void CControllerPages::RefreshPages() {
  Main().RefreshPage(kDevicesPage);
  Main().RefreshPage(kOfflinePage);
}

void CControllerPages::RebuildDevicesList() {
  if (Main().GetCurrentPageId() == kDevicesPage) Main().SetPageMode(kDevicesPage, kModeRebuild);
}

void CControllerPages::BeginEdit() {
  if (Main().GetCurrentPageId() == kDevicesPage) {
    Main().SetPageMode(kDevicesPage, kModeEdit);
  } else {
    // No editor can open on another page, so the edit is handed back at once as not applied.
    controller_->ApplyEditedName(false, controller_->GetSelectedItemId(), 0, {});
  }
}

void CControllerPages::BeginEditNodeName() { BeginEdit(); }
void CControllerPages::BeginEditDescription() { BeginEdit(); }
void CControllerPages::BeginEditComportName() { BeginEdit(); }

// After this, ChoosePage does nothing, and OnRequestLogin and OnRequireSoftwareUpgrade record
// their flags without changing the page.
void CControllerPages::ShowPageFixed(int page, int mode) {
  page_choice_frozen_ = true;
  Main().ShowPageWithMode(page, mode);
}

void CControllerPages::OnServiceConnected(bool connected) {
  TARVO_LOGGER(logger);
  IMultipageContainer& main = Main();
  logger.Info("CControllerPages::OnServiceConnected: %s", YesNo(connected));
  if (main.GetCurrentPageId() == kSplashPage) {
    const int mode = main.GetPageMode(kSplashPage);
    // The splash page reacts when the news changes its situation: a connection while waiting, or a
    // loss while it reports no server. Other combinations leave it as it is.
    if ((mode == kModeWaiting && connected) || (mode == kModeNoServer && !connected)) ChoosePage();
    return;
  }
  controller_->Deps().chat->NotifyServiceConnection(connected);
  if (!connected) {
    // The nodes are dropped in the disconnected state alone. Another unconnected state, such as
    // kPipeBusy, keeps them.
    if (controller_->GetServiceState() == kPipeDisconnected && controller_->GetModel()) {
      controller_->GetModel()->ResetNodes();
    }
    // A repeated loss report must not save the no-service page itself, or the user's real page
    // would be forgotten.
    if (main.GetCurrentPageId() != kNoServicePage) {
      pre_no_service_.SaveCurrent(main);
      main.ShowPage(kNoServicePage);
    }
    return;
  }
  // A devices page left in mode 0 comes back as that page in mode 0. With nothing remembered, the
  // page is chosen from the current state.
  if (pre_no_service_.IsSet()) {
    logger.Info("CControllerPages::OnServiceConnected: show prev page %d", pre_no_service_.page());
    main.ShowPageWithMode(pre_no_service_.page(), pre_no_service_.mode());
    pre_no_service_.Reset();
  } else {
    ChoosePage();
  }
}

void CControllerPages::OnOnlineChanged() {
  TARVO_LOGGER(logger);
  IMultipageContainer& main = Main();
  IModel* model = controller_->GetModel();
  const bool online = model && model->IsOnline();
  logger.Info("CControllerPages::OnOnlineChanged: IsLocalNodeOnline()=%s", YesNo(online));
  // Proxy settings may be what the user is changing to get online, so a connection change does not
  // take that page away.
  if (main.GetCurrentPageId() == kProxySettingsPage) return;
  const int mode = GetWorkingMode();
  logger.Debug("working mode = %d", mode);
  if (!online) {
    if (mode == 0 && controller_->GetServiceState() == kPipeConnected) {
      // This mode makes GetWorkingMode() return 3, which is what lets the next online event get
      // past the test further down and leave the splash page.
      main.ShowPageWithMode(kSplashPage, kModeNoServer);
    } else if (mode == 2) {
      // Saved before ShowPage, which replaces the current page that SaveCurrent reads.
      pre_offline_.SaveCurrent(main);
      main.ShowPage(kOfflinePage);
    }
    return;
  }
  // Going online moves a page that was waiting for it. A fresh sign-in is let through too: its
  // splash page is in kModeJustSignedIn, which has working mode 0 and would otherwise stay where
  // it is.
  if (mode != 3 && !just_logged_in_) return;
  if (pre_offline_.IsSet()) {
    logger.Debug("saved page mode %d", pre_offline_.mode());
    main.ShowPageWithMode(pre_offline_.page(), pre_offline_.mode());
    pre_offline_.Reset();
  } else {
    ChoosePage();
  }
}

void CControllerPages::OnRequestLogin(const std::string&) {
  TARVO_LOGGER(logger);
  // Repeated requests are ignored until a successful sign-in clears the flag in the login result
  // handler.
  if (login_requested_) {
    logger.Info("CControllerPages::OnRequestLogin: login is already requested");
    return;
  }
  // Set before the page logic because ChoosePage reads it, and before the frozen check so that the
  // request is recorded even then.
  login_requested_ = true;
  just_logged_in_ = false;
  controller_->Deps().chat->CloseAllWindows();
  controller_->Deps().chat->Reset();
  if (page_choice_frozen_) return;
  IMultipageContainer& main = Main();
  const int page = main.GetCurrentPageId();
  logger.Info("CControllerPages::OnRequestLogin: current page: %d", page);
  if (page == kSplashPage) {
    // Going through ChoosePage respects the higher priorities and can open the sign-in dialog.
    // From the devices or offline page, the branch below shows the stub page without opening the
    // dialog itself.
    if (main.GetPageMode(kSplashPage) == kModeWaiting) ChoosePage();
  } else if (page == kOfflinePage || page == kDevicesPage) {
    main.ShowPage(kLoginStubPage);
  }
}

void CControllerPages::OnRequireSoftwareUpgrade() {
  TARVO_LOGGER(logger);
  logger.Info("CControllerPages::OnRequireSoftwareUpgrade");
  upgrade_required_ = true;
  if (page_choice_frozen_) return;
  IMultipageContainer& main = Main();
  const int page = main.GetCurrentPageId();
  logger.Info("CControllerPages::OnRequireSoftwareUpgrade: current page: %d", page);
  if (page == kSplashPage) {
    // ChoosePage ranks a missing service above the upgrade, so a waiting splash page may turn into
    // the no-service page here. In its other modes the splash page stays.
    if (main.GetPageMode(kSplashPage) == kModeWaiting) ChoosePage();
  } else if (page != kUpgradeRequiredPage) {
    main.ShowPage(kUpgradeRequiredPage);
  }
}

// Both markers must be present and in order; otherwise the text is returned unchanged, so a
// translation without them never shows half a link. In "Check {url}proxy{/url}", the word "proxy"
// becomes the link.
std::u16string CControllerPages::HttpsErrorWithProxyLink(std::u16string text) {
  const size_t open = text.find(u"{url}");
  const size_t close = text.find(u"{/url}");
  if (open == std::u16string::npos || close == std::u16string::npos || open > close) return text;
  text = FormatPlaceholder(text, "{url}", u"<u><a href=\"APP:UWM_CLICK_PROXY_SETTINGS\">");
  return FormatPlaceholder(text, "{/url}", u"</a></u>");
}

void CControllerPages::OnHttpsResult_Dll_LoginNode_Uni_GT(const std::string& status, const Json::Value& result,
                                                          bool by_email) {
  TARVO_LOGGER(logger);
  IMultipageContainer& login = GetPageContainer(true);
  const int page = by_email ? kLoginEmailPage : kLoginTokenPage;
  // Takes the page out of its busy mode whatever the outcome. This has to come first, because some
  // errors below set a mode of their own that it would overwrite.
  login.SetPageMode(page, kModeInitial);
  if (status == "timeout") {
    logger.Info("login operation timeout");
    login.ShowError(TranslateId(IDS_HTTPS_CONN_TIMEOUT));
    return;
  }
  const std::string error = JSON::MemberText(result, "error");
  if (error == "OK") {
    const std::string user = JSON::MemberText(result, "user_email");
    // A token sign-in has no address to remember, so the stored one, the local copy and the dialog
    // field are emptied together.
    if (!by_email) {
      controller_->SetLoginEmail("");
      email_.clear();
      login.SetParam("email", std::u16string());
    } else if (!user.empty()) {
      if (user != controller_->GetLoginEmail()) logger.Info("https: `add node`: got correct user email: %s", user.c_str());
      // The address from the answer replaces the typed one in those same three places, and the
      // password field is emptied. An answer without an address leaves them untouched.
      controller_->SetLoginEmail(user);
      email_ = user;
      login.SetParam("email", platform::text::Utf8ToUtf16(user));
      login.SetParam("password", std::u16string());
    }
    controller_->Deps().shell->HideLoginDialog();
    controller_->Deps().shell->PostRestoreWindow();
    // ChoosePage is not called here. The splash page stays until a later event moves it, and
    // just_logged_in_ lets OnOnlineChanged do so.
    Main().ShowPageWithMode(kSplashPage, kModeJustSignedIn);
    // Cleared so that ChoosePage can get past the sign-in stub and a later OnRequestLogin is acted
    // on again.
    login_requested_ = false;
    just_logged_in_ = true;
    // Starts the grace period that ShouldShowOfflinePage measures.
    login_time_ = clock_();
    return;
  }
  // One error answer that needs no more than a message and perhaps a page mode. A null log writes
  // no log line, and a mode_page of 0 leaves the mode alone.
  struct Row {
    const char* error;
    const char* log;
    int text;
    int mode_page;
    int mode;
  };
  static const Row kRows[] = {
      {"NODE_EXISTS", "https: `add node` response: node exists and we were unable to delete it", IDS_LOGIN_ERR_NODE_EXST,
       0, 0},
      {"NOT_REGISTERED", "https: `add node` response: not registered", IDS_UNKNOWN_USER_SITE, 0, 0},
      {"WRONG_PASSWORD", "https: `add node` response: password?", IDS_WRONG_PASSWORD, kLoginEmailPage,
       kModeWrongPassword},
      {"bad_certificate", nullptr, IDS_LOGIN_ERR_SSL_ERR, 0, 0},
      {"wrong_local_time", nullptr, IDS_LOGIN_ERR_SSL_TIME, 0, 0},
      {"KEY_UNKNOWN", "https: `add node` response: token unknown", IDSP_TOKEN_ERROR_INVALID, kLoginTokenPage,
       kModeTokenRefused},
      {"KEY_REVOKED", "https: `add node` response: token revoked", IDSP_TOKEN_ERROR_INVALID, kLoginTokenPage,
       kModeTokenRefused},
      {"KEY_DISABLED", "https: `add node` response: token disabled", IDSP_TOKEN_ERROR_DISABLED, kLoginTokenPage,
       kModeTokenRefused},
  };
  for (const Row& row : kRows) {
    if (error != row.error) continue;
    if (row.log) logger.Info("%s", row.log);
    login.ShowError(TranslateId(row.text));
    // The row names its page, independent of by_email: WRONG_PASSWORD puts kLoginEmailPage into
    // mode 2, after the reset to mode 0 above.
    if (row.mode_page != 0) login.SetPageMode(row.mode_page, row.mode);
    return;
  }
  // These answers need more than a table row can hold: a filled-in placeholder, a second message,
  // a link or a page change.
  if (error == "CONFIRM_REQUIRED") {
    logger.Info("https: `add node` response: user not confirmed");
    login.ShowError(FormatPlaceholder(TranslateId(IDS_USER_NOT_CONFIRMED), "{support-email}",
                                      platform::text::Utf8ToUtf16(controller_->Deps().support_email)));
  } else if (error == "PERMISSION_DENIED") {
    logger.Info("https: `add node` response: permission denied");
    login.ShowError(TranslateId(IDS_LOGIN_FAILED));
    controller_->Deps().shell->ShowLoginBannedError();
  } else if (error == "http_connection_error") {
    logger.Info("https connection error to: %s:%d", controller_->Deps().account_server_host.c_str(),
                kAccountServerHttpsPort);
    login.ShowError(HttpsErrorWithProxyLink(TranslateId(IDS_HTTPS_CONN_ERR)));
  } else if (error == "unsupported_protocol") {
    // This changes the login dialog's own container; the main window and upgrade_required_ are not
    // touched.
    login.ShowPage(kUpgradeRequiredPage);
  } else {
    logger.Info("login node operation error: %s", error.c_str());
    login.ShowError(TranslateId(IDS_OPERATION_ERROR));
  }
}

void CControllerPages::OnPipeResult_Logout(const CVariantsMap& result) {
  std::weak_ptr<CControllerPages> weak = weak_from_this();
  // The task keeps its own copy of the result, since it may run after the caller's map is gone.
  controller_->GetTaskManager()->RunOrQueue([weak, result] {
    if (const auto pages = weak.lock()) pages->OnPipeResult_Logout_GuiThread(result);
  });
}

void CControllerPages::OnPipeResult_Logout_GuiThread(const CVariantsMap& result) {
  TARVO_LOGGER(logger);
  const std::string error = result.GetStdString("error", "");
  const std::string node_id = result.GetStdString("id_comp", "");
  logger.Info("%s: error=%s id_comp=%s", "CControllerPages::OnPipeResult_Logout_GuiThread", error.c_str(),
              node_id.c_str());
  // A refused logout stops here, with the chat windows, the nodes and the current page as they
  // were.
  if (error != "OK") {
    Main().ShowError(TranslateId(IDS_LOGOUT_ERROR));
    return;
  }
  controller_->Deps().chat->CloseAllWindows();
  controller_->Deps().chat->Reset();
  if (IModel* model = controller_->GetModel()) model->ResetOnLogout();
  Main().ShowPageWithMode(kSplashPage, kModeInitial);
}

void CControllerPages::OnSetProxySettingsResult(const CVariantsMap& result) {
  // Success is silent. A result without an error field reads as an empty string and is reported as
  // a failure.
  if (result.GetStdString("error", "") == "OK") return;
  std::weak_ptr<CControllerPages> weak = weak_from_this();
  controller_->GetTaskManager()->RunOrQueue([weak] {
    if (const auto pages = weak.lock()) pages->Main().ShowError(TranslateId(IDS_OPERATION_ERROR));
  });
}

void CControllerPages::Logout() {
  IModel* model = controller_->GetModel();
  const std::string id = model ? model->GetLocalNodeId() : std::string();
  // Without a local node id there is nothing to log out, and no command is sent.
  if (id.empty()) return;
  // The node's fold state goes before the service has answered, so it does not depend on the
  // result.
  controller_->Deps().fold_state->EraseNodeUtf8(id);
  std::weak_ptr<CControllerPages> weak = weak_from_this();
  controller_->Commands().LogoutComputer(id, [weak](const CVariantsMap& result) {
    // OnPipeResult_Logout moves the work to the window thread, so this callback does not depend on
    // the thread it is called on.
    if (const auto pages = weak.lock()) pages->OnPipeResult_Logout(result);
  });
}

}  // namespace tarvo::gui
