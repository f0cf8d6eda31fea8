#pragma once

// The setup programs' own paths and the system folder, as wide text.

#include <string>

namespace setup {

// The running program's full path.
bool GetModuleFilePath(std::u16string& path);
// Its file name without folder.
bool GetModuleFileNameOnly(std::u16string& name);
// Its folder, without a trailing separator.
bool GetModuleDirectory(std::u16string& folder);
// The Windows system folder ("C:\Windows\System32").
bool GetSystemDirectoryPath(std::u16string& folder);
// left, one backslash, right (without a doubled backslash); an empty side
// gives the other.
std::u16string JoinPath(const std::u16string& left, const std::u16string& right);

}  // namespace setup
