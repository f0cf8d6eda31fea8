#pragma once

#include <string>

// Paths of the client's own files, in the system's separator ("/" here).
inline constexpr char16_t kPathSeparator = u'/';

// The folder of the running program; false when it cannot be found.
bool GetExecutableFolder(std::u16string& folder);
// base + separator + relative, with exactly one separator between them
// when base ends or relative begins with one; an empty side gives the other.
std::u16string JoinPath(const std::u16string& base, const std::u16string& relative);
// The path relative to the program's folder, or unchanged when that folder
// is unknown.
std::u16string MakePathRelativeToExecutable(const std::u16string& relative);
// name + extension inside the folder; just name + extension when the folder
// is empty.
std::u16string BuildFilePath(const std::u16string& folder, const std::u16string& name,
                             const std::u16string& extension);
