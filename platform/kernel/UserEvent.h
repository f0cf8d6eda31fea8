#pragma once

// Events a user process creates (unnamed Win32 events): eventfd objects in
// the process's handle table. A driver that references one by handle gets
// the same object and uses it through ke:: like its own events: set writes
// the eventfd, clear drains it, a wait polls it (and reads it for an
// auto-reset event).

#include <cstdint>

#include "platform/kernel/Sync.h"
#include "platform/kernel/Types.h"

namespace ksim {

struct UserEventObject {
  DispatcherHeader header;  // type kUserNotificationEvent / kUserSynchronizationEvent
  int fd;
};

namespace user_event {

// A new event object (one reference), or null.
UserEventObject* Create(bool manual_reset, bool initial_state);
// Wraps an eventfd a user process handed over (the object owns `fd` from
// then on); null (and `fd` still the caller's) when no object can be made.
UserEventObject* Adopt(int fd, bool manual_reset);
bool Is(const DispatcherHeader* header);
// The previous state is not known (EventFd.h).
void Set(DispatcherHeader* header);
int32_t Clear(DispatcherHeader* header);
int32_t State(const DispatcherHeader* header);
// `timeout_ms` < 0: no time-out. kSuccess or kTimeout.
NtStatus Wait(DispatcherHeader* header, int64_t timeout_ms);

}  // namespace user_event
}  // namespace ksim
