#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarvo::USB {

// An event that wakes those waiting when it is signalled and is not kept
// for later waiters. Any thread.
class CWaitable {
 public:
  ~CWaitable();
  // True when signalled within `milliseconds`.
  bool Wait(uint64_t milliseconds);
  // Wakes every current waiter; nothing when nobody waits.
  void Signal();

 private:
  std::mutex lock_;
  std::condition_variable signalled_;
  int waiters_ = 0;
  // Signals owed to current waiters.
  int pending_ = 0;
};

}  // namespace tarvo::USB
