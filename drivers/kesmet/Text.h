#pragma once

// Wide-text helpers of kesmet's name comparisons (ASCII case rules, as the
// names compared are ids, driver key names and paths).

#include <cstddef>

#include "platform/kernel/Types.h"

namespace kesmet {

size_t TextLength(const ksim::Wchar* text, size_t limit);
// Equal over at most `limit` characters, without regard to case.
bool SameText(const ksim::Wchar* a, const ksim::Wchar* b, size_t limit);
// Whether `text` begins with `prefix`, without regard to case.
bool StartsWithText(const ksim::Wchar* text, const ksim::Wchar* prefix);
// Whether the upper-cased `text` contains `part` (given in upper case).
bool ContainsUpper(const ksim::Wchar* text, const ksim::Wchar* part);
// Copies at most `room - 1` characters and a terminator.
void CopyText(ksim::Wchar* to, size_t room, const ksim::Wchar* from);

}  // namespace kesmet
