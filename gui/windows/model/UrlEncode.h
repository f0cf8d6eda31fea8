#pragma once

#include <string>

namespace tarvo::gui {

// Letters, digits, "_", "." and "-" as they are; every other UTF-16 unit
// by itself as UTF-8 bytes, each written "%XX" (upper-case hex).
std::u16string UrlEncodeUtf8(const std::u16string& text);

}  // namespace tarvo::gui
