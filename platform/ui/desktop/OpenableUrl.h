#pragma once

#include <string_view>

namespace platform::ui {

// The rule every opening of an address by the desktop follows: an http,
// https or mailto address with something after the scheme and without
// control characters. Anything else (files, relative paths, other schemes,
// text an opener would read as an option) is never handed to an opener.
bool IsOpenableUrl(std::u16string_view url);

}  // namespace platform::ui
