#include "platform/wholefile/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform::wholefile {
namespace {

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = write(fd, text.data() + written, text.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(result);
  }
  return true;
}

}  // namespace

int ReplaceWholeFile(const std::string& path, const std::string& text) {
  // Threads of one process replace the same file too: each its own name.
  static std::atomic<uint64_t> counter{0};
  const std::string temporary =
      path + std::string(kTemporaryMark) + std::to_string(getpid()) + "." + std::to_string(++counter);
  const int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file < 0) return errno;
  int error = 0;
  if (!WriteAll(file, text) || fsync(file) != 0) error = errno;
  close(file);
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  // The folder is not flushed: after a power loss the rename may be undone,
  // which gives back the old version, whole.
  return 0;
}

}  // namespace platform::wholefile
