/*
 * Fills a ".tmp" sibling in a write loop, since one call may take fewer bytes than asked, then
 * renames it over the target.
 */
#include "tools/account-server/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tarvo::AccountServer {

bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".tmp";
  const int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (handle < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(handle, text.data() + written, text.size() - written);
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
  // The sync has to succeed before the rename; otherwise a crash could leave the new name on data
  // that never reached the disk.
  const bool ok = written == text.size() && ::fsync(handle) == 0;
  ::close(handle);
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace tarvo::AccountServer
