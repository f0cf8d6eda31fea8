/*
 * Implements the clock interface on the system time, the loop's own timers and a semaphore wait,
 * with one shared instance and no state of its own.
 */
#include "common/Core/Clock.h"

#include <utility>

#include "common/Core/Tools.h"

namespace tarvo::Core {
namespace {

class SystemClock : public Clock {
 public:
  // Whole seconds: the division drops the remainder, so 1999 gives 1.
  int64_t Now() override { return static_cast<int64_t>(Tools::SystemClockNow() / 1000); }
  WorkLoop::Handle PostDelayed(const std::shared_ptr<WorkLoop>& loop, uint64_t delay_ms,
                               WorkLoop::Function function) override {
    return loop->PostDelayed(delay_ms, std::move(function));
  }
  void Cancel(const std::shared_ptr<WorkLoop>& loop, WorkLoop::Handle& handle) override { loop->Cancel(handle); }
  bool Sleep(Semaphore& wake, int64_t delay_ms) override {
    // Must come before the cast below, which would turn -1 into an enormous unsigned delay.
    if (delay_ms < 0) {
      wake.Wait();
      return true;
    }
    return wake.TimedWait(static_cast<uint64_t>(delay_ms));
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::System() {
  // Made at the first call; initialisation of a local static is thread-safe.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tarvo::Core
