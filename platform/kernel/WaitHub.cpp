#include "platform/kernel/WaitHub.h"

#include <algorithm>
#include <cstdint>

namespace ksim {

void WaitHub::Bucket::Add(Waiter* waiter) { waiters.push_back(waiter); }

void WaitHub::Bucket::Remove(Waiter* waiter) { std::erase(waiters, waiter); }

void WaitHub::Bucket::Wake(const void* object, bool one) {
  // One wake goes to the thread that came last: the one most likely still
  // warm, which the next signal finds looking again, while the others of a
  // pool sleep on rather than each waking in turn.
  for (auto it = waiters.rbegin(); it != waiters.rend(); ++it) {
    Waiter* waiter = *it;
    if (waiter->object != object || (one && waiter->woken)) continue;
    waiter->woken = true;
    waiter->cv.notify_one();
    if (one) return;
  }
}

WaitHub::Bucket& WaitHub::For(const void* object) {
  uintptr_t value = reinterpret_cast<uintptr_t>(object);
  return buckets_[(value >> 4) % buckets_.size()];
}

void WaitHub::NotifyAll() {
  for (Bucket& bucket : buckets_) {
    std::lock_guard<std::mutex> lock(bucket.mutex);
    for (Waiter* waiter : bucket.waiters) {
      waiter->woken = true;
      waiter->cv.notify_one();
    }
  }
}

}  // namespace ksim
