#include "platform/serial/MachinePorts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/machine/MachineRoot.h"
#include "platform/serial/Termios.h"

namespace platform::serial::machine_ports {
bool Lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

int OpenTty(const std::string& name, int& error) {
  error = ENOENT;
  if (!IsDeviceName(name)) return -1;
  const int fd = open(DevicePath(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = errno;
    return -1;
  }
  if (!isatty(fd)) {
    close(fd);
    return -1;
  }
  if (!Lock(fd) || !termios_settings::MakeRaw(fd)) {
    error = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    return -1;
  }
  return fd;
}

bool Publish(const std::string& name, const std::string& tty_path) {
  if (!IsDeviceName(name)) return false;
  std::error_code failure;
  if (!std::filesystem::is_directory(MachineRoot(), failure)) return true;
  std::filesystem::create_directories(DevicePath(""), failure);
  const std::string path = DevicePath(name);
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    // A link whose tty is gone is left from a program that ended.
    if (!S_ISLNK(info.st_mode) || stat(path.c_str(), &info) == 0) return false;
    unlink(path.c_str());
  }
  return symlink(tty_path.c_str(), path.c_str()) == 0;
}

std::string LinkTarget(const std::string& name) {
  if (!IsDeviceName(name)) return {};
  char target[4096];
  const ssize_t length = readlink(DevicePath(name).c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

void Withdraw(const std::string& name, const std::string& tty_path) {
  if (!tty_path.empty() && LinkTarget(name) == tty_path) unlink(DevicePath(name).c_str());
}

bool HeldElsewhere(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF"; waiters are marked "->".
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%lu ", major(info.st_dev),
                minor(info.st_dev), static_cast<unsigned long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("FLOCK") != std::string::npos && line.find("->") == std::string::npos &&
        line.find(file) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::serial::machine_ports
