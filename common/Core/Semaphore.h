#pragma once

#include <cstdint>
#include <memory>

namespace tarvo::Core {

// A counting semaphore with a timed wait; wakes work loops and worker
// threads. Posting never blocks.
struct Semaphore {
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Post();
  void Wait();
  // True (count taken) when the count became positive within `milliseconds`.
  bool TimedWait(uint64_t milliseconds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvo::Core
