/*
 * Holds a millisecond count that only the test moves, a table of delayed operations and a record
 * of each Sleep, all under one lock. Advance and AdvanceAndPost both take due operations one at a
 * time through TakeDue, which steps the time to each. The lock is free while an operation runs, so
 * it may itself call PostDelayed or Cancel.
 */
#include "testing/ManualClock.h"

#include <chrono>
#include <limits>
#include <utility>

namespace velmora::test {

int64_t ManualClock::Now() {
  std::lock_guard hold(lock_);
  return now_ms_ / 1000;
}

ManualClock::WorkLoop::Handle ManualClock::PostDelayed(const std::shared_ptr<WorkLoop>& loop, uint64_t delay_ms,
                                                       WorkLoop::Function function) {
  if (!loop || !loop->IsActive()) return 0;
  std::lock_guard hold(lock_);
  // Handles start at 1, so the 0 returned for a missing or inactive loop never names a waiting
  // operation.
  const WorkLoop::Handle handle = ++next_handle_;
  waiting_[handle] = Waiting{now_ms_ + static_cast<int64_t>(delay_ms), delay_ms, loop, std::move(function)};
  return handle;
}

// Erasing a handle that has already run, or 0, changes nothing.
void ManualClock::Cancel(const std::shared_ptr<WorkLoop>&, WorkLoop::Handle& handle) {
  std::lock_guard hold(lock_);
  waiting_.erase(handle);
  handle = 0;
}

bool ManualClock::Sleep(tarvo::Core::Semaphore& wake, int64_t delay_ms) {
  int64_t deadline;
  {
    std::lock_guard hold(lock_);
    sleeps_.push_back(delay_ms);
    deadline = delay_ms < 0 ? std::numeric_limits<int64_t>::max() : now_ms_ + delay_ms;
    changed_.notify_all();
  }
  // Real time bounds a test that never moves the clock: 20 s at most.
  for (int rounds = 0; rounds < 1000; ++rounds) {
    // Waits without the lock, so that Advance can move the time meanwhile; a wake-up is looked for
    // before the deadline.
    if (wake.TimedWait(20)) return true;
    std::lock_guard hold(lock_);
    if (now_ms_ >= deadline) return false;
  }
  return false;
}

bool ManualClock::TakeDue(int64_t end_ms, Waiting& due) {
  std::lock_guard hold(lock_);
  auto soonest = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    // The strict comparison keeps the lowest handle among equal due times, so ties run in queuing
    // order.
    if (it->second.due_ms <= end_ms && (soonest == waiting_.end() || it->second.due_ms < soonest->second.due_ms)) {
      soonest = it;
    }
  }
  if (soonest == waiting_.end()) {
    now_ms_ = end_ms;
    return false;
  }
  if (soonest->second.due_ms > now_ms_) now_ms_ = soonest->second.due_ms;
  due = std::move(soonest->second);
  waiting_.erase(soonest);
  return true;
}

void ManualClock::Advance(uint64_t ms) {
  int64_t end_ms;
  {
    std::lock_guard hold(lock_);
    end_ms = now_ms_ + static_cast<int64_t>(ms);
  }
  // From time 0 with operations due at 100 and 300, Advance(200) runs the first at 100, then
  // leaves the time at 200.
  for (Waiting due; TakeDue(end_ms, due);) {
    const std::shared_ptr<WorkLoop> loop = due.loop.lock();
    if (!loop) continue;
    // Posting to the loop of this very thread and waiting would never end, so the operation runs
    // directly.
    if (loop->IsCurrentThread()) {
      due.function();
    } else {
      loop->PostAndWait(std::move(due.function));
    }
  }
}

// As nothing waits for the posted functions, they may see a later time than their due time, and
// what they queue may miss this step.
void ManualClock::AdvanceAndPost(uint64_t ms) {
  int64_t end_ms;
  {
    std::lock_guard hold(lock_);
    end_ms = now_ms_ + static_cast<int64_t>(ms);
  }
  for (Waiting due; TakeDue(end_ms, due);) {
    if (const std::shared_ptr<WorkLoop> loop = due.loop.lock()) loop->Post(std::move(due.function));
  }
}

std::multimap<uint64_t, ManualClock::WorkLoop::Handle> ManualClock::Pending() {
  std::lock_guard hold(lock_);
  std::multimap<uint64_t, WorkLoop::Handle> pending;
  for (const auto& [handle, waiting] : waiting_) {
    pending.emplace(static_cast<uint64_t>(waiting.due_ms - now_ms_), handle);
  }
  return pending;
}

// Gives the delays as first asked for, not reduced by time that has passed since.
std::vector<uint64_t> ManualClock::PendingDelays() {
  std::lock_guard hold(lock_);
  std::vector<uint64_t> delays;
  for (const auto& [handle, waiting] : waiting_) delays.push_back(waiting.delay_ms);
  return delays;
}

int64_t ManualClock::WaitForSleep(size_t count) {
  std::unique_lock hold(lock_);
  // Sleeps are never removed from the record, so one that began before this call counts too.
  if (!changed_.wait_for(hold, std::chrono::seconds(5), [&] { return sleeps_.size() >= count; })) return -2;
  return sleeps_[count - 1];
}

}  // namespace velmora::test
