#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/Core/Tools.h"

// The system opens these folders and files to Everyone. Here "open" means
// readable by every user and writable by the owner only: a world-writable
// data folder or log would let any local user plant files the service trusts.
namespace tarvo::Core::Tools {
namespace {

constexpr mode_t kOpenFolderMode = 0755;
constexpr mode_t kOpenFileMode = 0644;

enum class PathState { kMissing, kFolder, kOther };

// Anything whose status cannot be read for another reason than "missing"
// (such as access denied) counts as existing.
PathState StateOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? PathState::kMissing : PathState::kOther;
  }
  return S_ISDIR(info.st_mode) ? PathState::kFolder : PathState::kOther;
}

std::string ParentOf(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" has no parent to walk to
  const std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, path.find_last_not_of('/', slash) + 1);
}

bool CreatePlainDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0777) == 0;
}

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<size_t>(count);
  }
  return true;
}

}  // namespace

bool CreateDirectories(const std::string& path, bool open_to_everyone) {
  if (path.empty()) return false;
  if (StateOf(path) != PathState::kMissing) return false;

  std::vector<std::string> missing{path};
  std::string ancestor = ParentOf(path);
  for (;; ancestor = ParentOf(ancestor)) {
    if (ancestor.empty()) return false;
    const PathState state = StateOf(ancestor);
    if (state == PathState::kFolder) break;
    // A file standing where a parent folder belongs is never removed.
    if (state == PathState::kOther) return false;
    missing.push_back(ancestor);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool created = open_to_everyone ? CreateDirectoryForEveryone(*it) : CreatePlainDirectory(*it);
    if (!created) return false;
  }
  return true;
}

bool CreateDirectoryForEveryone(const std::string& path) {
  if (mkdir(path.c_str(), kOpenFolderMode) != 0) return false;
  // mkdir's mode is filtered by the umask; set it exactly.
  const int saved_errno = errno;
  chmod(path.c_str(), kOpenFolderMode);
  errno = saved_errno;
  return true;
}

void GrantEveryoneAccess(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return;
  chmod(path.c_str(), S_ISDIR(info.st_mode) ? kOpenFolderMode : kOpenFileMode);
}

bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text) && fsync(fd) == 0;
  // A failed close may be the first word of a write that did not happen.
  const bool closed = close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace tarvo::Core::Tools
