#pragma once

#include <string>
#include <vector>

#include "gui/windows/utils/VariantsMap.h"

// What the controller's page flow asks of a page container: the main
// window's and the login dialog's. Page ids: 8 splash, 9 no service,
// 10 offline, 11 devices, 13 proxy settings, 14 upgrade, 17 activity,
// 21 e-mail sign-in, 22 token sign-in, 30 sign-in request, 100 invalid.
namespace tarvo::gui {

enum PageId : int {
  kPageSplash = 8,
  kPageNoService = 9,
  kPageOffline = 10,
  kPageDevices = 11,
  kPageProxySettings = 13,
  kPageUpgrade = 14,
  kPageActivity = 17,
  kPageEmailSignIn = 21,
  kPageTokenSignIn = 22,
  kPageSignInRequest = 30,
  kPageInvalid = 100,
};

class IMultipageContainer {
 public:
  virtual ~IMultipageContainer() = default;
  virtual void ShowPage(int page) = 0;
  virtual void ShowPageWithMode(int page, int mode) = 0;
  // -1 when no page is shown.
  virtual int GetCurrentPageId() const = 0;
  // Both act on the current page whatever id is passed.
  virtual void SetPageMode(int page, int mode) = 0;
  virtual int GetPageMode(int page) const = 0;
  virtual void RefreshPage(int page) = 0;
  virtual void ShowInfo(const std::u16string& text) = 0;
  virtual void ShowError(const std::u16string& text) = 0;
  virtual void SetParam(const std::string& key, const CVariantsMap::Value& value) = 0;
  virtual void SetAllowedPages(const std::vector<int>& pages) = 0;
  virtual void SetFocus() = 0;
};

}  // namespace tarvo::gui
