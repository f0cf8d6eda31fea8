/*
 * Judges typed e-mail addresses and passwords by simple text rules and supplies the message for a
 * rejected password.
 */
#include "gui/windows/utils/InputChecks.h"

#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"

namespace {
constexpr size_t kMinimumPasswordLength = 4;
}

bool IsValidEmail(const std::string& text) {
  if (text.empty() || text.find(' ') != std::string::npos) return false;
  const size_t at = text.find('@');
  const size_t dot = text.rfind('.');
  if (at == std::string::npos || at == 0 || dot == std::string::npos || dot < at) return false;
  return text.size() - dot - 1 >= 2;
}

int CheckPassword(const std::string& text) {
  if (text.empty()) return kPasswordEmpty;
  if (text.find(' ') != std::string::npos) return kPasswordHasSpace;
  // The size counts UTF-8 bytes, not letters: "üü" has four and is accepted.
  return text.size() >= kMinimumPasswordLength ? kPasswordAcceptable : kPasswordTooShort;
}

std::u16string PasswordErrorText(int code) {
  if (code == kPasswordHasSpace) return TranslateId(IDSP_ERR_NO_SPACE_IN_PASSWORD);
  if (code == kPasswordTooShort) {
    return FormatPlaceholderInt(TranslateId(IDSP_SHORT_PASSWORD_ERROR), "{num}", kMinimumPasswordLength);
  }
  return {};
}
