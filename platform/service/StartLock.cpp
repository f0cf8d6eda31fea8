/*
 * Serializes the starts of one service through an exclusive flock on its .start file, whose text
 * doubles as the start counter. AcquireBy takes the lock; Starts and BeginStart then read and
 * rewrite the number through the same descriptor, so both need the lock held. Release closes this
 * process's copy.
 */
#include "platform/service/StartLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/machine/MachineRoot.h"
#include "platform/service/ServiceManager.h"

namespace platform::service {

bool StartLock::AcquireBy(std::chrono::steady_clock::time_point deadline) {
  if (fd_ >= 0) return true;
  mkdir(MachinePath("services").c_str(), 0755);
  const int fd = open(ServiceFilePath(name_, ".start").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // flock has no timeout, so it is tried every 10 ms; a deadline already past still gets one try.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fd_ = fd;
  return true;
}

uint64_t StartLock::Starts() const {
  char text[32] = {};
  return fd_ >= 0 && pread(fd_, text, sizeof text - 1, 0) > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

uint64_t StartLock::BeginStart() {
  // "4\n" gives 5; an empty file reads as 0, so the first start is 1.
  const uint64_t number = Starts() + 1;
  const std::string text = std::to_string(number) + "\n";
  const bool counted = fd_ >= 0 && ftruncate(fd_, 0) == 0 &&
                       pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  std::ofstream(ServiceFilePath(name_, ".status"), std::ios::trunc);
  return counted ? number : 0;
}

void StartLock::Release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

void StartLock::KeepAsOnlyDescriptor() {
  // Duplicated above 2 first, or the dup2 calls could overwrite the lock; the duplicate shares the
  // flock.
  const int kept = fd_ >= 0 ? fcntl(fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : -1;
  const int null = open("/dev/null", O_RDWR);
  for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, standard);
  const unsigned first = STDERR_FILENO + 1;
  if (kept < 0) {
    close_range(first, ~0U, 0);
  } else {
    if (static_cast<unsigned>(kept) > first) close_range(first, static_cast<unsigned>(kept) - 1, 0);
    close_range(static_cast<unsigned>(kept) + 1, ~0U, 0);
  }
  fd_ = kept;
}

}  // namespace platform::service
