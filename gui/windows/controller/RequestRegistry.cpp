/*
 * Matches requests with their results whichever comes first, using two collections under one lock:
 * entries waiting for a result, and results waiting for an entry.
 */
#include "gui/windows/controller/RequestRegistry.h"

#include <algorithm>

namespace tarvo::gui {

void RequestRegistry::Store(int request_id, Pending pending) {
  Replay replay;
  {
    std::lock_guard guard(lock_);
    pending_[request_id] = std::move(pending);
    const auto parked = std::find_if(parked_.begin(), parked_.end(),
                                     [request_id](const auto& entry) { return entry.first == request_id; });
    if (parked != parked_.end()) {
      replay = std::move(parked->second);
      parked_.erase(parked);
    }
  }
  // Run after the lock is released: a replay may come back to Take(), and locking a std::mutex
  // twice on one thread is undefined.
  if (replay) replay();
}

std::optional<RequestRegistry::Pending> RequestRegistry::Take(int request_id, Replay replay) {
  std::lock_guard guard(lock_);
  const auto found = pending_.find(request_id);
  if (found != pending_.end()) {
    Pending pending = std::move(found->second);
    pending_.erase(found);
    return pending;
  }
  if (replay) {
    parked_.emplace_back(request_id, std::move(replay));
    // The 65th parked result pushes out the oldest.
    if (parked_.size() > kParkedLimit) parked_.pop_front();
  }
  return std::nullopt;
}

size_t RequestRegistry::ParkedCount() const {
  std::lock_guard guard(lock_);
  return parked_.size();
}

}  // namespace tarvo::gui
