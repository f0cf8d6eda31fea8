#pragma once

// The counted-string and formatting helpers drivers call (rtl::): the safe
// copy and concatenation rules, comparison, and the printf subset drivers
// format names with.

#include <cstddef>
#include <cstdint>

#include "platform/kernel/Types.h"

namespace ksim {
namespace rtl {

// Counts the characters of `text` (null: an empty string).
void InitUnicodeString(UnicodeString* string, const Wchar* text);
// RtlUnicodeStringCopy / Cat: an invalid source (odd length, length above
// its maximum, null buffer with a length) gives kInvalidParameter and leaves
// the destination empty (copy) or unchanged (cat); what does not fit is cut
// at the destination's maximum length with kBufferOverflow.
NtStatus UnicodeStringCopy(UnicodeString* destination, const UnicodeString* source);
NtStatus UnicodeStringCat(UnicodeString* destination, const UnicodeString* source);
// < 0, 0, > 0 as `a` sorts before, equal to or after `b`.
int32_t CompareUnicodeString(const UnicodeString* a, const UnicodeString* b,
                             bool case_insensitive);

// StringCchPrintfW for the subset drivers use: %d %i %u %x %X with the
// flags '0', a width, a precision and 'l'; %s a wide string, %S a narrow
// one, %c, %%. Always terminated when `count` > 0; kBufferOverflow when the
// text was cut, kInvalidParameter for `count` 0 or an unknown conversion.
NtStatus StringCchPrintf(Wchar* buffer, size_t count, const Wchar* format, ...);

}  // namespace rtl
}  // namespace ksim
