#pragma once

#include <sys/types.h>

#include <string>

namespace tarvo::AccountServer {

// Writes `text` to a temporary file beside `path` created with `mode`,
// flushes it to disk and renames it over `path`, so a reader sees the old
// file or the new one, never half of one. False (nothing left behind) on
// failure. Any thread.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode);

}  // namespace tarvo::AccountServer
