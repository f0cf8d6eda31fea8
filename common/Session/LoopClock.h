#pragma once

#include <cstdint>
#include <memory>

#include "common/Core/WorkLoop.h"

namespace tarvo {

// Where a session queues its long delays (the retries and the deferral of
// automatic reconnection): on the loop's own clock in the product, on a clock
// the test advances by hand in tests, so minutes pass without waiting.
class LoopClock {
 public:
  virtual ~LoopClock() = default;

  // The loop's own PostDelayed and Cancel.
  static std::shared_ptr<LoopClock> System();

  // Runs `function` on `loop` after `delay_ms`; 0 when the loop refused it.
  virtual Core::WorkLoop::Handle PostDelayed(const std::shared_ptr<Core::WorkLoop>& loop, uint64_t delay_ms,
                                             Core::WorkLoop::Function function) = 0;
  // Forgets the operation if it is still waiting and sets `handle` to 0.
  virtual void Cancel(const std::shared_ptr<Core::WorkLoop>& loop, Core::WorkLoop::Handle& handle) = 0;
};

}  // namespace tarvo
