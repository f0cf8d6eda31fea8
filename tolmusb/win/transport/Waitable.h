#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarvo::USB {

// An event that wakes those waiting when it is signalled. A signal that
// finds nobody waiting is kept for the next waiter, so that a waiter that
// arrives a moment late does not miss it. Any thread.
class CWaitable {
 public:
  ~CWaitable();
  // True when signalled within `milliseconds`.
  bool Wait(uint64_t milliseconds);
  // Wakes every current waiter, or the next one.
  void Signal();
  // Drops a kept signal.
  void Reset();

 private:
  std::mutex lock_;
  std::condition_variable signalled_;
  int waiters_ = 0;
  // Signals owed to current waiters.
  int pending_ = 0;
};

}  // namespace tarvo::USB
