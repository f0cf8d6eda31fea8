#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Session/LoopClock.h"

namespace tarvo::SessionTesting {

// A clock that stands still until the test moves it: delayed operations wait
// here and are posted to their loops once Advance reaches their due time.
class ManualLoopClock : public LoopClock {
 public:
  Core::WorkLoop::Handle PostDelayed(const std::shared_ptr<Core::WorkLoop>& loop, uint64_t delay_ms,
                                     Core::WorkLoop::Function function) override;
  void Cancel(const std::shared_ptr<Core::WorkLoop>& loop, Core::WorkLoop::Handle& handle) override;

  // Moves the clock on by `ms`; what falls due is posted in due order.
  void Advance(uint64_t ms);
  // The delays the waiting operations were queued with, in queuing order.
  std::vector<uint64_t> PendingDelays();

 private:
  struct Waiting {
    uint64_t due = 0;
    uint64_t delay = 0;
    std::weak_ptr<Core::WorkLoop> loop;
    Core::WorkLoop::Function function;
  };

  std::mutex lock_;
  uint64_t now_ = 0;
  Core::WorkLoop::Handle next_handle_ = 0;
  std::map<Core::WorkLoop::Handle, Waiting> waiting_;
};

}  // namespace tarvo::SessionTesting
