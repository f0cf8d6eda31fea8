#pragma once

// A file that is only ever replaced whole: its new text is written beside it
// and renamed over it, so that a reader, and the file after a crash, sees
// either the old version or the new one, never a part.

#include <string>
#include <string_view>

namespace platform::wholefile {

// Temporary files beside "<file>" are "<file>.tmp.<pid>.<n>": one that a
// writer left when it died before its rename can be told by this mark.
inline constexpr std::string_view kTemporaryMark = ".tmp.";

// Writes `text` as the whole of the file at `path` (flushed before the
// rename); 0, or the errno of the failure, the file then as it was.
int ReplaceWholeFile(const std::string& path, const std::string& text);

}  // namespace platform::wholefile
