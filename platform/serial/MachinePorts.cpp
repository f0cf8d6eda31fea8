/*
 * Publishes ports as symlinks in the machine's device folder and opens them under an exclusive
 * flock that marks them as in use. OpenTty checks the name and the recorded owner before it
 * touches the tty; Publish replaces abandoned links inside port_state::Claim, and Withdraw takes
 * link and state away again. FlockTable finds locked ttys by device and inode in /proc/locks.
 */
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
#include <sstream>

#include "platform/machine/MachineRoot.h"
#include "platform/serial/PortState.h"
#include "platform/serial/Termios.h"

namespace platform::serial::machine_ports {
// The lock belongs to the open file description, so a second open of the tty is refused even
// within one program.
bool Lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

int OpenTty(const std::string& name, int& error) {
  // Stands for a refused name and for a file that is no tty; the other failures overwrite it.
  error = ENOENT;
  if (!IsDeviceName(name)) return -1;
  // The tty of a link whose publisher has ended may since have gone to
  // another program: a terminal there is no port of this machine.
  port_state::State state;
  if (port_state::Read(name, state) && !port_state::OwnerAlive(state.owner)) {
    error = ESTALE;
    return -1;
  }
  const int fd = open(DevicePath(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = errno;
    return -1;
  }
  if (!isatty(fd)) {
    close(fd);
    return -1;
  }
  // Locking comes first, so a tty in use elsewhere keeps its settings. Closing on failure also
  // drops the lock.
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
  // Without a machine root there is nowhere to publish, and that counts as success.
  if (!std::filesystem::is_directory(MachineRoot(), failure)) return true;
  std::filesystem::create_directories(DevicePath(""), failure);
  const std::string path = DevicePath(name);
  return port_state::Claim(name, [&](const port_state::State* previous) {
    // lstat looks at the link itself, while the stat below follows it and so fails once the tty is
    // gone.
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
      // A link is left from a program that ended when its owner is gone;
      // one published without an owner, when its tty is gone.
      const bool left = S_ISLNK(info.st_mode) &&
                        (previous ? !port_state::OwnerAlive(previous->owner) : stat(path.c_str(), &info) != 0);
      if (!left) return false;
      unlink(path.c_str());
    }
    return symlink(tty_path.c_str(), path.c_str()) == 0;
  });
}

std::string LinkTarget(const std::string& name) {
  if (!IsDeviceName(name)) return {};
  char target[4096];
  const ssize_t length = readlink(DevicePath(name).c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

void Withdraw(const std::string& name, const std::string& tty_path) {
  // The name may lead to another port's tty by now, whose link and state must stay.
  if (tty_path.empty() || LinkTarget(name) != tty_path) return;
  unlink(DevicePath(name).c_str());
  port_state::Remove(name);
}

FlockTable FlockTable::Read() {
  FlockTable table;
  table.AddListed();
  return table;
}

void FlockTable::AddListed() {
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF"; waiters are marked "->".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, file;
    if (fields >> number >> type >> mode >> access >> pid >> file && type == "FLOCK") files_.insert(file);
  }
}

bool FlockTable::HeldElsewhere(int fd) const {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  char file[64];
  // Must match the kernel's spelling: hexadecimal device numbers and a decimal inode, so device
  // 0:26 with inode 5 becomes "00:1a:5".
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  return files_.count(file) != 0;
}

// Reads only add to the set, so a lock released between two reads still counts as held in this
// table.
void FlockTable::LookAgainFor(int fd, int reads) {
  for (int read = 0; read < reads && !HeldElsewhere(fd); ++read) AddListed();
}

}  // namespace platform::serial::machine_ports
