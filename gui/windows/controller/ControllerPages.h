#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "gui/windows/utils/VariantsMap.h"

class IMultipageContainer;

namespace tarvo::gui {

class ControllerHost;
class IModel;

// Page event codes: the pages' control and timer ids.
enum PageEvent : int {
  kEventApply = 0xB001,
  kEventBack = 0xB002,
  kEventSignIn = 0xB003,
  kEventRegister = 0xB005,
  kEventClearActivity = 0xB00A,
  kEventProxyLink = 0xB00B,
  kEventSplashTimer = 0xB018,
};

// Decides which page the main window and the login dialog show. Window
// thread only; inputs from other threads come through the task manager.
class CControllerPages : public std::enable_shared_from_this<CControllerPages> {
 public:
  using Clock = std::function<int64_t()>;

  class PageIdMode {
   public:
    explicit PageIdMode(const char* name) : name_(name) { Reset(); }
    void Save(int page, int mode);
    void Reset();
    void SaveCurrent(const IMultipageContainer& container);
    bool IsSet() const { return page_ != -1; }
    int page() const { return page_; }
    int mode() const { return mode_; }

   private:
    const char* name_;
    int page_ = -1;
    int mode_ = 0;
  };

  // `clock`: seconds since 1970 (the system clock when empty).
  // `controller` outlives the page flow.
  explicit CControllerPages(ControllerHost* controller, Clock clock = {});
  void SetClock(Clock clock);

  void SetMainContainer(IMultipageContainer* container, const std::string& login_email);
  void AttachModel(IModel* model);
  IMultipageContainer& GetPageContainer(bool login);
  void SetStartedMinimized(bool minimized) { started_minimized_ = minimized; }

  // Inputs.
  void OnServiceConnected(bool connected);
  void OnRequestLogin(const std::string& reason);
  void OnRequireSoftwareUpgrade();
  void OnOnlineChanged();
  void RefreshPages();
  void OnHttpsResult_Dll_LoginNode_Uni_GT(const std::string& status, const Json::Value& result, bool by_email);
  void OnPipeResult_Logout(const CVariantsMap& result);
  void OnSetProxySettingsResult(const CVariantsMap& result);
  void OnPageEvent(int page, int code, const CVariantsMap* parameters);

  // Operations for the actions.
  void ChoosePage();
  int GetWorkingMode() const;
  bool IsDevicesPageShown() const;
  bool IsPageIdle() const;
  void ShowProxySettings();
  void OpenAccountPage();
  void RefreshDevicesPage();
  void RebuildDevicesList();
  void BeginEditNodeName();
  void BeginEditDescription();
  void BeginEditComportName();
  void Logout();
  void ShowPageFixed(int page, int mode);

  // The sign-in error text with its proxy link, when the translation marks one.
  static std::u16string HttpsErrorWithProxyLink(std::u16string text);

  // For tests and logs.
  const PageIdMode& PreNoService() const { return pre_no_service_; }
  bool IsLoginRequested() const { return login_requested_; }
  bool IsJustLoggedIn() const { return just_logged_in_; }

 private:
  bool ShouldShowOfflinePage() const;
  void BeginEdit();
  void SignInWithEmail(const CVariantsMap* parameters);
  void SignInWithToken(const CVariantsMap* parameters);
  void ApplyProxySettings(const CVariantsMap* parameters);
  void OnPipeResult_Logout_GuiThread(const CVariantsMap& result);
  void ShowLoginProxyPage();
  void ReturnFromLoginProxyPage();
  IMultipageContainer& Main() const;

  ControllerHost* controller_;
  Clock clock_;
  PageIdMode pre_no_service_{"pre no_service"};
  PageIdMode pre_offline_{"pre offline"};
  // The sign-in page the login dialog left for its proxy page (-1 none).
  int login_proxy_return_page_ = -1;
  bool login_requested_ = false;
  bool just_logged_in_ = false;
  int64_t login_time_ = 0;
  bool upgrade_required_ = false;
  std::string email_;
  std::string password_;
  bool page_choice_frozen_ = false;
  bool started_minimized_ = false;
  IMultipageContainer* container_ = nullptr;
};

}  // namespace tarvo::gui
