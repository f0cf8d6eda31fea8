#pragma once

#include <cstdint>
#include <memory>

#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"

namespace tarvo::Core {

// Where a component reads the wall-clock time and waits out its long delays
// (retries, deferrals, time-outs, lease renewals): the system's clock and the
// loops' own timers in the product, a clock the test moves by hand in tests
// (testing/ManualClock.h), so that minutes pass without waiting. Any thread.
class Clock {
 public:
  // The system's wall clock, the loops' own delays and real sleeps.
  static std::shared_ptr<Clock> System();

  virtual ~Clock() = default;

  // Unix seconds.
  virtual int64_t Now() = 0;
  // Runs `function` on `loop` after `delay_ms`; 0 when the loop refused it.
  virtual WorkLoop::Handle PostDelayed(const std::shared_ptr<WorkLoop>& loop, uint64_t delay_ms,
                                       WorkLoop::Function function) = 0;
  // Drops the operation if it has not run yet and sets `handle` to 0.
  virtual void Cancel(const std::shared_ptr<WorkLoop>& loop, WorkLoop::Handle& handle) = 0;
  // Blocks a worker thread until `wake` is posted (true) or `delay_ms` has
  // passed (false); a negative delay has no limit.
  virtual bool Sleep(Semaphore& wake, int64_t delay_ms) = 0;
};

}  // namespace tarvo::Core
