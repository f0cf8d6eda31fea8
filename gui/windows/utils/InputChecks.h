#pragma once

#include <string>

// Checks of what the user types into the sign-in and invitation fields
// (UTF-8 text).

// A non-empty text without blanks whose first "@" is not its first
// character and whose last "." stands after that "@" with at least two
// characters after it.
bool IsValidEmail(const std::string& text);

enum PasswordCheck : int {
  kPasswordAcceptable = 0,
  kPasswordHasSpace = 1,
  kPasswordEmpty = 2,
  kPasswordTooShort = 3,
};
// Shorter than four bytes is too short; the space is checked first.
int CheckPassword(const std::string& text);
// The message of a failed check, empty for the others.
std::u16string PasswordErrorText(int code);
