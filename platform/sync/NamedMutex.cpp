#include "platform/sync/NamedMutex.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/sync/ObjectLockFile.h"

namespace platform::sync {
namespace {

// A file lock cannot be waited for with a time-out: the wait tries again at
// this pace, short against the waits of a program's start.
constexpr std::chrono::milliseconds kRetryPace{5};

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name) {
  const int fd = OpenObjectLockFile(name);
  if (fd < 0) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

NamedMutex::~NamedMutex() { close(lock_fd_); }

NamedMutex::WaitResult NamedMutex::Wait(std::chrono::milliseconds timeout) {
  if (held_) return WaitResult::kAcquired;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return WaitResult::kAcquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::kFailed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitResult::kTimeout;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryPace, deadline - now));
  }
}

}  // namespace platform::sync
