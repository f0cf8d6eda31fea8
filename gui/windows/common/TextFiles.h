#pragma once

#include <string>

// Text between UTF-8, UTF-16 and the ANSI code page, and whole files read as
// one text. The ANSI code page of this build is UTF-8 (the Linux locale), so
// AnsiToUtf8 passes valid text through and repairs ill-formed bytes.
// EscapeNonAscii lives with the client's JSON text (gui/windows/utils).
namespace tarvo::control {

// Both stop at the first zero unit; ill-formed input becomes U+FFFD.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);
std::string AnsiToUtf8(const std::string& text);

// False when the file cannot be opened or read; `text` is then unchanged.
// An empty file gives true and the empty text.
bool ReadWholeFile(const std::u16string& path, std::string* text);

}  // namespace tarvo::control
