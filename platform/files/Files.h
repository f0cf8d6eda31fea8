#pragma once

// The file calls of the setup programs on the machine's files, with the
// Windows rules they rely on: paths as the machine's programs write them
// (platform::LocalPath), a file that a loaded driver holds (FileInUse) can
// be renamed but not deleted or overwritten, and an operation asked for "at
// the next restart" waits in the registry list Windows keeps for it
// (HKLM "SYSTEM\CurrentControlSet\Control\Session Manager",
// "PendingFileRenameOperations": pairs of "\??\<path>" and the new name, empty
// for a deletion), which the machine's kernel host carries out when it
// starts. Each call returns its Win32 error (0: done).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

using DWORD = uint32_t;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CANTWRITE = 1013;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

bool FileExists(std::u16string_view path);
// CopyFileW: the destination may be replaced unless `fail_if_exists`; not
// while it is in use.
DWORD CopyFile(std::u16string_view source, std::u16string_view destination, bool fail_if_exists);
// DeleteFileW: ERROR_ACCESS_DENIED while the file is in use.
DWORD DeleteFile(std::u16string_view path);
// MoveFileExW. With MOVEFILE_DELAY_UNTIL_REBOOT nothing moves now: the
// operation joins the restart list (an empty `destination` deletes).
DWORD MoveFileEx(std::u16string_view source, std::u16string_view destination, DWORD flags);

// The restart list as pairs {path, new name or empty}.
std::vector<std::pair<std::u16string, std::u16string>> PendingOperations();
// Carries out the restart list and empties it; what is still in use stays
// listed. What a restart of the machine does first.
void RunPendingOperations();

// A file held open as a loaded image holds it, until the object goes.
class FileInUse {
 public:
  // Holds nothing when the file cannot be opened.
  explicit FileInUse(const std::string& local_path);
  ~FileInUse();
  FileInUse(const FileInUse&) = delete;
  FileInUse& operator=(const FileInUse&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform::files
