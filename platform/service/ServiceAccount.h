#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Who a service's account is on this host. The machine's own account
// ("LocalSystem") is the user that owns the machine root, as every
// machine-wide file of the simulated computer belongs to it; another
// account names a local user (".\name" or "name"), as a service record may
// name one.
namespace platform::service {

inline constexpr char16_t kLocalSystem[] = u"LocalSystem";

// The user id of `account`; none for a name no local user has, or when the
// machine root cannot be looked at.
std::optional<uint32_t> AccountUser(const std::u16string& account);

// The user id the service `name` runs as: its record's account, and the
// machine's own account when it is not installed (a service started by hand
// runs in the machine's own account). None as for AccountUser.
std::optional<uint32_t> ServiceUser(const std::u16string& name);

}  // namespace platform::service
