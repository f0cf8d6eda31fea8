#pragma once

#include <cstdint>
#include <functional>

namespace velmora::test {

// Events made, set by other threads and closed in turn, as a program closes
// an overlapped request's event once it sees the request finished while the
// completing thread is still setting it. Each close is followed by a new
// socket, which takes the closed event's descriptor number; the count of
// sets that reached such a socket (0 for a sound event) comes back. Runs a
// few seconds at most, with one setter a processor beside the closing
// thread. SIGPIPE is ignored meanwhile, so that a set that reaches a socket
// whose far end went fails the test instead of ending it.
struct EventCalls {
  std::function<uintptr_t()> create;  // a manual-reset event, 0 on failure
  std::function<void(uintptr_t)> set;
  std::function<void(uintptr_t)> close;
};
int SetsThatReachedANewDescriptor(const EventCalls& calls);

}  // namespace velmora::test
