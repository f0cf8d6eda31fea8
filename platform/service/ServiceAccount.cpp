/*
 * Turns the account name of a service into a numeric user id of this host, either the owner of the
 * machine root or an entry of the user database.
 */
#include "platform/service/ServiceAccount.h"

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

#include "platform/machine/MachineRoot.h"
#include "platform/service/ServiceManager.h"
#include "platform/text/Unicode.h"

namespace platform::service {
namespace {

bool EqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only.
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> AccountUser(const std::u16string& account) {
  std::u16string name = account;
  // Removed before the comparison, so ".\LocalSystem" also means the machine's own account.
  if (name.rfind(u".\\", 0) == 0) name.erase(0, 2);
  if (EqualIgnoringCase(name, kLocalSystem)) {
    struct stat root {};
    if (stat(MachineRoot().c_str(), &root) != 0) return std::nullopt;
    return static_cast<uint32_t>(root.st_uid);
  }
  if (name.empty() || name.find_first_of(u"\\/:") != std::u16string::npos) return std::nullopt;
  const std::string user = text::Utf16ToUtf8(name);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // For an unknown name getpwnam_r can return 0 and leave `found` null, so both are tested.
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return static_cast<uint32_t>(found->pw_uid);
}

std::optional<uint32_t> ServiceUser(const std::u16string& name) {
  std::u16string account;
  if (QueryServiceAccount(name, account) != registry::ERROR_SUCCESS) account = kLocalSystem;
  return AccountUser(account);
}

}  // namespace platform::service
