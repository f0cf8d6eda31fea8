#include "platform/kernel/WaitHub.h"

#include <algorithm>
#include <cstdint>

namespace ksim {

void WaitHub::Bucket::Add(Waiter* waiter) { waiters.push_back(waiter); }

void WaitHub::Bucket::Remove(Waiter* waiter) { std::erase(waiters, waiter); }

void WaitHub::Bucket::Wake(const void* object, bool one) {
  for (Waiter* waiter : waiters) {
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
