// The account site's addresses that buttons and links open.
#include <cstdio>

#include "common/Core/Config/Config.h"
#include "common/Core/Tools.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/model/UrlEncode.h"

namespace tarvo::gui {

namespace {

// Machine-wide setting "gui_site_url" overrides the account site's base.
constexpr char kSiteSetting[] = "gui_site_url";
// Used when the setting above is not present. It has no slash at the end, as the paths added to it
// begin with one.
constexpr char kDefaultSite[] = "https://www.velmora.example";

// Without an email the address stays bare: "/registration", as against "/registration/?email=x".
std::u16string WithEmail(std::u16string address, const std::u16string& email) {
  if (!email.empty()) address += u"/?email=" + UrlEncodeUtf8(email);
  return address;
}

}  // namespace

std::u16string UrlEncodeUtf8(const std::u16string& text) {
  std::u16string encoded;
  for (const char16_t unit : text) {
    // Plain ASCII ranges, so an accented letter is encoded like other characters.
    if ((unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9') ||
        unit == u'_' || unit == u'.' || unit == u'-') {
      encoded += unit;
      continue;
    }
    // The zero ends the one-unit string handed to the conversion.
    const char16_t single[2] = {unit, 0};
    // The bytes are taken as unsigned: a negative char would print as more than two hex digits.
    for (const unsigned char byte : Core::Tools::Utf16ToUtf8(single)) {
      char hex[4];
      // Byte 0x40 gives "%40"; with the closing zero that fills hex exactly.
      std::snprintf(hex, sizeof(hex), "%%%02X", byte);
      for (const char* c = hex; *c; ++c) encoded += static_cast<char16_t>(*c);
    }
  }
  return encoded;
}

// Reads the setting at each call, so a changed one applies to the next address.
std::u16string CModel::SiteBase() const {
  return Core::Tools::Utf8StringToUtf16(Core::Config::GetUtf8(kSiteSetting, kDefaultSite));
}

std::u16string CModel::GetRegistrationUrl(const std::u16string& email) const {
  return WithEmail(SiteBase() + u"/registration", email);
}

std::u16string CModel::GetPasswordRecoveryUrl(const std::u16string& email) const {
  return WithEmail(SiteBase() + u"/recovery", email);
}

// The email is the one kept by SetAccountEmail.
std::u16string CModel::GetAccountUrl() const { return WithEmail(SiteBase() + u"/account", GetAccountEmail()); }

std::u16string CModel::GetAccountTokensUrl() const { return SiteBase() + u"/account/tokens"; }

std::u16string CModel::GetContactsUrl() const {
  return SiteBase() + u"/contacts/?utm_source=velmorabuild&utm_medium=software&utm_campaign=softwaretracking";
}

}  // namespace tarvo::gui
