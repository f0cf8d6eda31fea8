#pragma once

// Driver file versions: the "FileVersion" text of a file's version record,
// read as four numbers.

#include <array>
#include <cstdint>
#include <string>

namespace rigwell {

using VersionNumbers = std::array<uint32_t, 4>;

// The file (a path as the machine's programs write it) and its text.
bool GetFileVersionString(const std::u16string& path, std::string& version);
// Splits at '.', skipping an empty piece before a dot; a text that is empty
// or ends in '.', more than four pieces, or a negative number fails. Each
// piece is read as atoi reads it; numbers stored before a failure stay.
bool ParseVersion(const std::string& text, VersionNumbers& numbers);
// -1, 0 or 1; a text that does not parse counts as what it stored of
// 0.0.0.0.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace rigwell
