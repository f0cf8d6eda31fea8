#pragma once

// The list of programs that use the shared drivers: client tokens in one
// REG_SZ value of HKEY_LOCAL_MACHINE, separated by single spaces, and the
// "needrestart" flag for the product's installer. Tokens are UTF-8 here,
// UTF-16 in the registry, compared byte for byte.

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

namespace setup {

using platform::registry::Access;

// The list under the current maker's key, with the plain token.
inline constexpr char16_t kTokenKey[] = u"SOFTWARE\\Nembris";
// The list under the former maker's key, with the token and "-nb".
inline constexpr char16_t kLegacyTokenKey[] = u"SOFTWARE\\QUILLON Software";
inline constexpr char16_t kTokenValue[] = u"usb_driver_clients";
inline constexpr char16_t kRestartKey[] = u"Software\\Nembris\\LORVEX";
inline constexpr char16_t kRestartValue[] = u"needrestart";

// The view a 32-bit program opens the keys in when it names none: the
// setup tool's lists live there.
inline constexpr Access kToolView = platform::registry::KEY_WOW64_32KEY;

// Every registry call below opens its key in `view` (KEY_WOW64_32KEY or
// KEY_WOW64_64KEY).
bool ReadRegString(std::u16string_view subkey, std::u16string_view name, Access view, std::string& text);
// Refuses to replace a value of another type than REG_SZ.
bool WriteRegString(std::u16string_view subkey, std::u16string_view name, Access view, std::string_view text);

enum class ListState {
  kRead,       // a REG_SZ value (possibly empty)
  kMissing,    // no key or no value: no program uses the drivers
  kWrongType,  // a value of another type: unknown who uses them
};
ListState ReadTokenList(std::u16string_view subkey, std::u16string_view name, Access view,
                        std::vector<std::string>& tokens);

std::vector<std::string> SplitTokens(std::string_view text);
std::string JoinTokens(const std::vector<std::string>& tokens);

// The number of tokens after adding, or 0 when the list could not be written.
size_t AddDriverClientToken(std::u16string_view subkey, std::u16string_view name, Access view,
                            const std::string& token);
// The number of tokens left; 0 for a missing, empty or unreadable list.
size_t RemoveDriverClientToken(std::u16string_view subkey, std::u16string_view name, Access view,
                               const std::string& token);
// Empties an existing REG_SZ list; leaves anything else alone.
void ClearDriverClientTokens(std::u16string_view subkey, std::u16string_view name, Access view);

// The token as it stands in the former maker's list.
std::string MakeLegacyToken(const std::string& token);

// Sets "needrestart" = 1 in the 32-bit view; false when the key could not
// be opened.
bool SetRestartFlag();

}  // namespace setup
