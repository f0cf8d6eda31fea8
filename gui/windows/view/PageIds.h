#pragma once

// The pages of the page containers, by number.
enum PageId : int {
  kNoPage = -1,
  kSplashPage = 8,
  kNoServicePage = 9,
  kOfflinePage = 10,
  kDevicesPage = 11,
  kProxySettingsPage = 13,
  kUpgradeRequiredPage = 14,
  kActivityPage = 17,
  kLoginEmailPage = 21,
  kLoginTokenPage = 22,
  kLoginStubPage = 30,
  kInvalidPage = 100,
};

// The page's name in log lines: "splash", ..., "no page" for -1, "???" for
// a number that names no page.
const char* GetPageName(int id);
