#pragma once

#include <cstdint>

// Unnamed events (CreateEvent) as eventfd objects, the one form both the
// kernel stand-in and user processes use, so that an event a process made
// can be handed to the kernel host and signalled from either side: set
// writes the counter, clear drains it, a wait polls it and, for an
// auto-reset event, takes the signal by reading it.
namespace platform::sync::eventfd {

// A new descriptor (non-blocking, close-on-exec), or -1.
int Create(bool initial_state);
// Whether it was set before is not told: learning it would cost every
// signal a second system call, and no one needs it.
void Set(int fd);
// True when it was set before.
bool Clear(int fd);
bool IsSet(int fd);
// `timeout_ms` < 0: no time-out. True when the event was signalled (and,
// with `consume`, taken by this waiter).
bool Wait(int fd, bool consume, int64_t timeout_ms);

}  // namespace platform::sync::eventfd
