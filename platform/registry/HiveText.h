#pragma once

#include <string>
#include <string_view>

// Text forms of registry names for the hive file and the command line.
namespace platform::registry::internal {

// UTF-16 to UTF-8. Lossless: an unpaired surrogate is written as "%uXXXX",
// and '%', CR and LF as "%25", "%0D", "%0A", so every name fits on one line.
std::string EscapeName(std::u16string_view name);
// The inverse of EscapeName; false when the text is not one of its results.
bool UnescapeName(std::string_view text, std::u16string& name);

// Plain conversions for the command line; ill-formed input becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace platform::registry::internal
