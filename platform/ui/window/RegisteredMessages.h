#pragma once

#include <string_view>

// Messages numbered at run time from a unique name. The number comes from
// the name alone (a hash into the registered range), so every process that
// registers a name gets the same number unless two names collide; a
// collision moves the later name on, within this process only. Messages
// between processes therefore carry the name, not the number.
namespace platform::ui {

inline constexpr unsigned kFirstRegisteredMessage = 0xC000;
inline constexpr unsigned kLastRegisteredMessage = 0xFFFF;

// Any thread. The same name always gives the same number; 0 for an empty name.
unsigned RegisterWindowMessage(std::u16string_view name);

}  // namespace platform::ui
