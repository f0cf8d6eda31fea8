/*
 * Works out the running program's path from /proc/self/exe, and from it the file name and the
 * folder, by cutting at the last separator. Both of these fail when GetModuleFilePath fails. The
 * system folder and joined paths are built as text alone, with no look at the disk.
 */
#include "setup/common/Paths.h"

#include <unistd.h>

#include "platform/machine/MachineRoot.h"
#include "platform/text/Unicode.h"
#include "platform/win32/DeviceIo.h"

namespace setup {
namespace {

// The buffer the system calls fill.
constexpr size_t kPathBuffer = 1024;

}  // namespace

bool GetModuleFilePath(std::u16string& path) {
  char buffer[kPathBuffer];
  // readlink adds no terminating NUL and returns a byte count, so the string is built from that
  // length. A return of 1024 may mean a cut path, and 1023 bytes are then kept.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) {
    platform::win32::SetLastError(platform::win32::ERROR_FILE_NOT_FOUND);
    return false;
  }
  // A full buffer is cut, as GetModuleFileNameW cuts it.
  path = platform::text::Utf8ToUtf16(std::string(buffer, static_cast<size_t>(length) < kPathBuffer
                                                             ? static_cast<size_t>(length)
                                                             : kPathBuffer - 1));
  return true;
}

bool GetModuleFileNameOnly(std::u16string& name) {
  if (!GetModuleFilePath(name)) return false;
  // Either slash counts as a separator, since the link's target is written with forward ones.
  const size_t slash = name.find_last_of(u"\\/");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  return true;
}

bool GetModuleDirectory(std::u16string& folder) {
  if (!GetModuleFilePath(folder)) return false;
  const size_t slash = folder.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return false;
  // Erasing from the slash onwards drops the slash too: /opt/x/tool becomes /opt/x.
  folder.erase(slash);
  return true;
}

bool GetSystemDirectoryPath(std::u16string& folder) {
  folder = std::u16string(platform::kWindowsFolder) + u"\\System32";
  return true;
}

std::u16string JoinPath(const std::u16string& left, const std::u16string& right) {
  // The two early returns also guard back() and front() below, which need non-empty strings.
  if (left.empty()) return right;
  if (right.empty()) return left;
  const bool left_ends = left.back() == u'\\';
  const bool right_starts = right.front() == u'\\';
  if (left_ends && right_starts) return left + right.substr(1);
  return left_ends || right_starts ? left + right : left + u'\\' + right;
}

}  // namespace setup
