/*
 * Keeps a simulated time in milliseconds and a table of delayed functions keyed by handle.
 * PostDelayed and Cancel change the table, and Advance runs what falls due and moves the time. One
 * mutex guards both, but it is released around each function.
 */
#include "common/Session/Chat/testing/ManualClock.h"

#include <algorithm>

namespace tarvo::chat::Testing {

int64_t ManualClock::Now() {
  std::lock_guard<std::mutex> hold(lock_);
  // Whole seconds, rounded down: 1999 ms gives 1.
  return now_ms_ / 1000;
}

Core::WorkLoop::Handle ManualClock::PostDelayed(Core::WorkLoop& loop, uint64_t milliseconds,
                                                Core::WorkLoop::Function function) {
  // Handles count up from 1, so 0 can stand for nothing posted.
  if (!loop.IsActive()) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  const Core::WorkLoop::Handle handle = next_handle_++;
  entries_[handle] = Entry{now_ms_ + static_cast<int64_t>(milliseconds), std::move(function)};
  return handle;
}

void ManualClock::Cancel(Core::WorkLoop&, Core::WorkLoop::Handle& handle) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase(handle);
  handle = 0;
}

void ManualClock::Advance(uint64_t milliseconds) {
  int64_t end_ms;
  {
    std::lock_guard<std::mutex> hold(lock_);
    end_ms = now_ms_ + static_cast<int64_t>(milliseconds);
  }
  for (;;) {
    Core::WorkLoop::Function function;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto soonest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The strict comparison lets the lower handle win a tie, so functions due at the same
        // millisecond run in the order they were posted.
        if (it->second.due_ms <= end_ms && (soonest == entries_.end() || it->second.due_ms < soonest->second.due_ms)) {
          soonest = it;
        }
      }
      if (soonest == entries_.end()) {
        now_ms_ = end_ms;
        return;
      }
      now_ms_ = std::max(now_ms_, soonest->second.due_ms);
      function = std::move(soonest->second.function);
      entries_.erase(soonest);
    }
    // Run without the lock, since the function may itself call Now, PostDelayed or Cancel, which
    // take it.
    function();
  }
}

std::multimap<uint64_t, Core::WorkLoop::Handle> ManualClock::Pending() {
  std::lock_guard<std::mutex> hold(lock_);
  std::multimap<uint64_t, Core::WorkLoop::Handle> pending;
  for (const auto& [handle, entry] : entries_) pending.emplace(entry.due_ms - now_ms_, handle);
  return pending;
}

}  // namespace tarvo::chat::Testing
