/*
 * Passes a session's delays straight to its own work loop, through one stateless clock object
 * shared by the whole process.
 */
#include "common/Session/LoopClock.h"

#include <utility>

namespace tarvo {
namespace {

class SystemLoopClock : public LoopClock {
 public:
  Core::WorkLoop::Handle PostDelayed(const std::shared_ptr<Core::WorkLoop>& loop, uint64_t delay_ms,
                                     Core::WorkLoop::Function function) override {
    return loop->PostDelayed(delay_ms, std::move(function));
  }
  void Cancel(const std::shared_ptr<Core::WorkLoop>& loop, Core::WorkLoop::Handle& handle) override {
    loop->Cancel(handle);
  }
};

}  // namespace

std::shared_ptr<LoopClock> LoopClock::System() {
  // Built at the first call; concurrent first calls still get the same object.
  static const std::shared_ptr<LoopClock> clock = std::make_shared<SystemLoopClock>();
  return clock;
}

}  // namespace tarvo
