/*
 * Gives the chat code real time: whole seconds from std::time, and delays handed straight to the
 * given work loop. The class keeps no state, so each call to the factory simply makes another one.
 */
#include "common/Session/Chat/ChatClock.h"

#include <ctime>

namespace tarvo::chat {
namespace {

class SystemClock : public Clock {
 public:
  int64_t Now() override { return static_cast<int64_t>(std::time(nullptr)); }
  Core::WorkLoop::Handle PostDelayed(Core::WorkLoop& loop, uint64_t milliseconds,
                                     Core::WorkLoop::Function function) override {
    return loop.PostDelayed(milliseconds, std::move(function));
  }
  void Cancel(Core::WorkLoop& loop, Core::WorkLoop::Handle& handle) override { loop.Cancel(handle); }
};

}  // namespace

std::shared_ptr<Clock> Clock::System() { return std::make_shared<SystemClock>(); }

}  // namespace tarvo::chat
