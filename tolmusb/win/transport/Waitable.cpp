/*
 * Counts signals out to waiting threads under one mutex, so that each successful wait uses up one
 * owed signal.
 */
#include "tolmusb/win/transport/Waitable.h"

#include <chrono>

namespace tarvo::USB {

CWaitable::~CWaitable() { Signal(); }

bool CWaitable::Wait(uint64_t milliseconds) {
  std::unique_lock lock(lock_);
  ++waiters_;
  const bool woken = signalled_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return pending_ > 0; });
  if (woken) --pending_;
  --waiters_;
  return woken;
}

void CWaitable::Signal() {
  {
    std::lock_guard lock(lock_);
    // Assigned, not added: two signals before anyone waits still release one waiter.
    pending_ = waiters_ > 0 ? waiters_ : 1;
  }
  signalled_.notify_all();
}

void CWaitable::Reset() {
  std::lock_guard lock(lock_);
  if (waiters_ == 0) pending_ = 0;
}

}  // namespace tarvo::USB
