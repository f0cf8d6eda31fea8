#include "platform/sync/NamedEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sync/ObjectLockFile.h"

namespace platform::sync {

bool NamedEvent::Exists(const std::string& name) {
  const int fd = open(ObjectLockPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Each open file has its own lock, so a holder in this very process
  // counts too.
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
  const int fd = OpenObjectLockFile(name);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd));
}

NamedEvent::~NamedEvent() { close(lock_fd_); }

}  // namespace platform::sync
