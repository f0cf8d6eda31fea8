#include "platform/sync/NamedEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/machine/MachineRoot.h"

namespace platform::sync {
namespace {

// "Global\velmora-service.working" -> "objects/Global_velmora-service.working.lock":
// the namespace separator and anything else that cannot stand in a file name
// become "_".
std::string LockPath(const std::string& name) {
  std::string file;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    file += plain ? c : '_';
  }
  return MachinePath("objects/" + file + ".lock");
}

// The lock file, opened; -1 when it cannot be.
int OpenLockFile(const std::string& name) {
  const std::string path = LockPath(name);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

bool NamedEvent::Exists(const std::string& name) {
  const int fd = open(LockPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Each open file has its own lock, so a holder in this very process
  // counts too.
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
  const int fd = OpenLockFile(name);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd));
}

NamedEvent::~NamedEvent() { close(lock_fd_); }

}  // namespace platform::sync
