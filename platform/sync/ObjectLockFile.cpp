/*
 * Turns an object's name into the path of its lock file and opens that file, without taking the
 * lock.
 */
#include "platform/sync/ObjectLockFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/machine/MachineRoot.h"

namespace platform::sync {

std::string ObjectLockPath(const std::string& name) {
  std::string file;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    file += plain ? c : '_';
  }
  // For user 1000, Local\Another ends up as objects/Local_Another-1000.lock.
  if (name.starts_with("Local\\")) file.append("-").append(std::to_string(getuid()));
  return MachinePath("objects/" + file + ".lock");
}

int OpenObjectLockFile(const std::string& name) {
  const std::string path = ObjectLockPath(name);
  std::error_code ignored;
  // A failure here needs no check of its own, since the open below then fails and gives -1.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace platform::sync
