#pragma once

#include <wx/string.h>

class wxKeyEvent;

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/Unicode.h"

// Text between the client's UTF-16 and the toolkit's strings. Internal to
// the window layer.
namespace platform::ui {

inline wxString ToWx(std::u16string_view text) { return wxString::FromUTF8(platform::text::Utf16ToUtf8(text)); }
inline std::u16string FromWx(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return platform::text::Utf8ToUtf16(std::string_view(utf8.data(), utf8.length()));
}

// The virtual-key code of a key event, as the client's code compares it.
std::uintptr_t VirtualKeyOf(const wxKeyEvent& e);

}  // namespace platform::ui
