/*
 * Hands the conversions to the shared Unicode converter; the pointer versions answer null with an
 * empty result before the converter is reached.
 */
#include "common/Core/Tools.h"
#include "platform/text/Unicode.h"

namespace tarvo::Core::Tools {

std::string Utf16ToUtf8(const char16_t* text) {
  return text ? platform::text::Utf16ToUtf8(text) : std::string();
}

std::string Utf16StringToUtf8(const std::u16string& text) { return platform::text::Utf16ToUtf8(text); }

std::u16string Utf8ToUtf16(const char* text) {
  return text ? platform::text::Utf8ToUtf16(text) : std::u16string();
}

std::u16string Utf8StringToUtf16(const std::string& text) { return platform::text::Utf8ToUtf16(text); }

}  // namespace tarvo::Core::Tools
