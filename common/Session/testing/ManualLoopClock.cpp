/*
 * Keeps delayed operations in a map until the test moves a millisecond counter forward, then posts
 * those that are due to their own loops. Queuing, cancelling and advancing share the map and the
 * counter under one lock.
 */
#include "common/Session/testing/ManualLoopClock.h"

#include <algorithm>
#include <utility>

namespace tarvo::SessionTesting {

Core::WorkLoop::Handle ManualLoopClock::PostDelayed(const std::shared_ptr<Core::WorkLoop>& loop, uint64_t delay_ms,
                                                    Core::WorkLoop::Function function) {
  // Handles count up from 1, so 0 can tell the caller that nothing was queued.
  if (!loop || !loop->IsActive()) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  const Core::WorkLoop::Handle handle = ++next_handle_;
  waiting_[handle] = Waiting{now_ + delay_ms, delay_ms, loop, std::move(function)};
  return handle;
}

void ManualLoopClock::Cancel(const std::shared_ptr<Core::WorkLoop>&, Core::WorkLoop::Handle& handle) {
  std::lock_guard<std::mutex> hold(lock_);
  waiting_.erase(handle);
  handle = 0;
}

void ManualLoopClock::Advance(uint64_t ms) {
  std::vector<std::pair<Core::WorkLoop::Handle, Waiting>> due;
  {
    std::lock_guard<std::mutex> hold(lock_);
    now_ += ms;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.due <= now_) {
        due.emplace_back(it->first, std::move(it->second));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The map yields handles in queuing order and the stable sort keeps that order for equal due
  // times. Delays of 50 and 20 queued at 0 are posted by Advance(60) as 20, then 50.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
  for (auto& [handle, waiting] : due) {
    // Posting happens with lock_ released; an operation whose loop has gone is dropped.
    if (auto loop = waiting.loop.lock()) loop->Post(std::move(waiting.function));
  }
}

std::vector<uint64_t> ManualLoopClock::PendingDelays() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<uint64_t> delays;
  for (const auto& [handle, waiting] : waiting_) delays.push_back(waiting.delay);
  return delays;
}

}  // namespace tarvo::SessionTesting
