#pragma once

#include <string>

namespace platform::hardware {

// UTF-8 to the UTF-16 of the Windows answers; an ill-formed sequence gives
// U+FFFD.
std::u16string Utf8ToWide(const std::string& text);

}  // namespace platform::hardware
