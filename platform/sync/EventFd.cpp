#include "platform/sync/EventFd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "platform/sync/BriefSpin.h"

namespace platform::sync::eventfd {
namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN);
}

bool Drain(int fd) {
  uint64_t count = 0;
  return read(fd, &count, sizeof(count)) == sizeof(count);
}

}  // namespace

int Create(bool initial_state) { return ::eventfd(initial_state ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC); }

void Set(int fd) {
  // The counter of a set event only grows: the next drain or take clears
  // it all the same, so no look whether it was set is needed first.
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof(one));
}

bool Clear(int fd) { return Drain(fd); }

bool IsSet(int fd) { return Readable(fd, 0); }

bool Wait(int fd, bool consume, int64_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A read of the non-blocking descriptor is the cheapest look, and takes
  // an auto-reset event's signal as the wait below would.
  BriefSpin spin(timeout_ms != 0);
  if (spin.Look([fd, consume] { return consume ? Drain(fd) : Readable(fd, 0); })) {
    return true;
  }
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    if (!Readable(fd, wait_ms)) {
      if (wait_ms >= 0) return false;
      continue;
    }
    // An auto-reset event is taken by the one waiter whose read succeeds.
    if (!consume || Drain(fd)) return true;
  }
}

}  // namespace platform::sync::eventfd
