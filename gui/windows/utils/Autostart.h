#pragma once

#include <string>

// The argument the autostart entry starts the client with, so that it
// starts minimized.
inline constexpr char16_t kMinimizeArgument[] = u"minimize";

// The full path of the running program; empty when it cannot be found.
std::u16string GetProgramPath();
// The text in double quotes when it holds a blank or a tab.
std::u16string QuoteIfSpaced(const std::u16string& text);

// The client's entry "Velmora" under the current user's
// "Software\Microsoft\Windows\CurrentVersion\Run": the quoted program path
// followed by " minimize". A failed write or delete of the value reaches the
// caller as CRegistryException.
bool EnableAutostart();
bool DisableAutostart();
bool IsAutostartEnabled();
