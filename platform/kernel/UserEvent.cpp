/*
 * Backs a kernel event with an eventfd, so the signalled state lives in the descriptor, not in the
 * dispatcher header. Create makes the descriptor and passes it to Adopt, which builds the object
 * and records in the header's type whether a wait resets it. Set, Clear, State and Wait take that
 * header and work on the descriptor behind it.
 */
#include "platform/kernel/UserEvent.h"

#include <unistd.h>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/sync/EventFd.h"

namespace ksim {
namespace {

int FdOf(const DispatcherHeader* header) {
  // Valid just for headers that Is accepts: the header is the first member of UserEventObject, so
  // both share one address.
  return reinterpret_cast<const UserEventObject*>(header)->fd;
}

void Destroy(void* body) { close(static_cast<UserEventObject*>(body)->fd); }

}  // namespace

namespace user_event {

UserEventObject* Create(bool manual_reset, bool initial_state) {
  int fd = platform::sync::eventfd::Create(initial_state);
  if (fd < 0) return nullptr;
  UserEventObject* event = Adopt(fd, manual_reset);
  if (!event) close(fd);
  return event;
}

UserEventObject* Adopt(int fd, bool manual_reset) {
  auto* event = static_cast<UserEventObject*>(
      Kernel::Current()->objects().Create(ObjectKind::kEvent, sizeof(UserEventObject), &Destroy));
  if (!event) return nullptr;
  event->header.type = manual_reset ? DispatcherType::kUserNotificationEvent
                                    : DispatcherType::kUserSynchronizationEvent;
  event->fd = fd;
  return event;
}

bool Is(const DispatcherHeader* header) {
  return header->type == DispatcherType::kUserNotificationEvent ||
         header->type == DispatcherType::kUserSynchronizationEvent;
}

void Set(DispatcherHeader* header) { platform::sync::eventfd::Set(FdOf(header)); }

int32_t Clear(DispatcherHeader* header) {
  return platform::sync::eventfd::Clear(FdOf(header)) ? 1 : 0;
}

int32_t State(const DispatcherHeader* header) {
  return platform::sync::eventfd::IsSet(FdOf(header)) ? 1 : 0;
}

NtStatus Wait(DispatcherHeader* header, int64_t timeout_ms) {
  // A successful wait uses up the signal of a synchronization event; a notification event stays
  // set for further waiters.
  bool consume = header->type == DispatcherType::kUserSynchronizationEvent;
  return platform::sync::eventfd::Wait(FdOf(header), consume, timeout_ms) ? status::kSuccess
                                                                          : status::kTimeout;
}

}  // namespace user_event
}  // namespace ksim
