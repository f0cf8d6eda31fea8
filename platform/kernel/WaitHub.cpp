#include "platform/kernel/WaitHub.h"

#include <cstdint>

namespace ksim {

WaitHub::Bucket& WaitHub::For(const void* object) {
  uintptr_t value = reinterpret_cast<uintptr_t>(object);
  return buckets_[(value >> 4) % buckets_.size()];
}

void WaitHub::NotifyAll() {
  for (Bucket& bucket : buckets_) {
    std::lock_guard<std::mutex> lock(bucket.mutex);
    bucket.cv.notify_all();
  }
}

}  // namespace ksim
