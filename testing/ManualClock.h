#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Core/Clock.h"

namespace velmora::test {

// A clock that stands still until the test moves it. Delayed operations wait
// here until Advance passes their due time and then run on their own loops;
// a worker's Sleep ends when the time passes its wake-up (or it is woken).
class ManualClock : public tarvo::Core::Clock {
 public:
  using WorkLoop = tarvo::Core::WorkLoop;

  explicit ManualClock(int64_t start_seconds = 1'700'000'000) : now_ms_(start_seconds * 1000) {}

  int64_t Now() override;
  WorkLoop::Handle PostDelayed(const std::shared_ptr<WorkLoop>& loop, uint64_t delay_ms,
                               WorkLoop::Function function) override;
  void Cancel(const std::shared_ptr<WorkLoop>& loop, WorkLoop::Handle& handle) override;
  bool Sleep(tarvo::Core::Semaphore& wake, int64_t delay_ms) override;

  // Moves the time on by `ms`, running what falls due on its loop in due
  // order and waiting for each (what those operations queue here runs too
  // when due within the step).
  void Advance(uint64_t ms);
  // The same, but only posts what falls due and returns at once: for
  // operations that wait for something the test does next.
  void AdvanceAndPost(uint64_t ms);

  // The waiting operations: the time left until each is due, soonest first.
  std::multimap<uint64_t, WorkLoop::Handle> Pending();
  // The delays the waiting operations were queued with, in queuing order.
  std::vector<uint64_t> PendingDelays();
  // The `count`-th Sleep (1-based) once it has begun, in milliseconds
  // (negative: no limit); -2 when it did not come within five seconds.
  int64_t WaitForSleep(size_t count);

 private:
  struct Waiting {
    int64_t due_ms = 0;
    uint64_t delay_ms = 0;
    std::weak_ptr<WorkLoop> loop;
    WorkLoop::Function function;
  };
  // Takes the soonest operation due by `end_ms` and moves the time to it;
  // false, with the time at `end_ms`, when none is.
  bool TakeDue(int64_t end_ms, Waiting& due);

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  int64_t now_ms_;
  WorkLoop::Handle next_handle_ = 0;
  std::map<WorkLoop::Handle, Waiting> waiting_;
  std::vector<int64_t> sleeps_;
};

}  // namespace velmora::test
