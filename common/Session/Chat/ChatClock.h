#pragma once

#include <cstdint>
#include <memory>

#include "common/Core/WorkLoop.h"

namespace tarvo::chat {

// Where the chat manager reads the time and runs its delays. The product
// uses the system's clock and the session's work loop; tests drive a clock
// of their own instead of waiting for minutes.
class Clock {
 public:
  // The system's wall clock and `loop`'s own delays.
  static std::shared_ptr<Clock> System();

  virtual ~Clock() = default;
  // Unix seconds.
  virtual int64_t Now() = 0;
  // Runs `function` on `loop` after `milliseconds`; 0 when it was refused.
  virtual Core::WorkLoop::Handle PostDelayed(Core::WorkLoop& loop, uint64_t milliseconds,
                                             Core::WorkLoop::Function function) = 0;
  // Drops the delayed operation if it has not run yet; `handle` becomes 0.
  virtual void Cancel(Core::WorkLoop& loop, Core::WorkLoop::Handle& handle) = 0;
};

}  // namespace tarvo::chat
