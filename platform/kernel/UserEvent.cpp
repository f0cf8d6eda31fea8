#include "platform/kernel/UserEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"

namespace ksim {
namespace {

int FdOf(const DispatcherHeader* header) {
  return reinterpret_cast<const UserEventObject*>(header)->fd;
}

bool Readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN);
}

bool Drain(int fd) {
  uint64_t count = 0;
  return read(fd, &count, sizeof(count)) == sizeof(count);
}

void Destroy(void* body) { close(static_cast<UserEventObject*>(body)->fd); }

}  // namespace

namespace user_event {

UserEventObject* Create(bool manual_reset, bool initial_state) {
  int fd = eventfd(initial_state ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* event = static_cast<UserEventObject*>(
      Kernel::Current()->objects().Create(ObjectKind::kEvent, sizeof(UserEventObject), &Destroy));
  if (!event) {
    close(fd);
    return nullptr;
  }
  event->header.type = manual_reset ? DispatcherType::kUserNotificationEvent
                                    : DispatcherType::kUserSynchronizationEvent;
  event->fd = fd;
  return event;
}

bool Is(const DispatcherHeader* header) {
  return header->type == DispatcherType::kUserNotificationEvent ||
         header->type == DispatcherType::kUserSynchronizationEvent;
}

int32_t Set(DispatcherHeader* header) {
  int32_t previous = State(header);
  uint64_t one = 1;
  if (!previous && write(FdOf(header), &one, sizeof(one)) != sizeof(one)) return previous;
  return previous;
}

int32_t Clear(DispatcherHeader* header) { return Drain(FdOf(header)) ? 1 : 0; }

int32_t State(const DispatcherHeader* header) { return Readable(FdOf(header), 0) ? 1 : 0; }

NtStatus Wait(DispatcherHeader* header, int64_t timeout_ms) {
  bool consume = header->type == DispatcherType::kUserSynchronizationEvent;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    if (!Readable(FdOf(header), wait_ms)) {
      if (wait_ms >= 0) return status::kTimeout;
      continue;
    }
    // An auto-reset event is taken by the one waiter whose read succeeds.
    if (!consume || Drain(FdOf(header))) return status::kSuccess;
  }
}

}  // namespace user_event
}  // namespace ksim
