/*
 * Decides when a retired request's memory is freed, using one atomic word in the request itself.
 * Release, called on eviction and from the destructor, and the last Unpin both test that word, and
 * whichever finds the other condition already met calls free. mutex_ guards only the set and the
 * deque.
 */
#include "platform/kernel/IrpTracker.h"

#include <cstdlib>

#include "platform/kernel/Irp.h"

namespace ksim {
namespace {

constexpr uint32_t kReleased = 0x80000000u;

}  // namespace

IrpTracker::~IrpTracker() {
  for (Irp* irp : quarantine_) Release(irp);
}

void IrpTracker::AddDriverIrp(Irp* irp) {
  std::lock_guard<std::mutex> lock(mutex_);
  driver_irps_.insert(irp);
}

void IrpTracker::RemoveDriverIrp(Irp* irp) {
  std::lock_guard<std::mutex> lock(mutex_);
  driver_irps_.erase(irp);
}

std::vector<Irp*> IrpTracker::DriverIrpsOf(const Image* image) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Irp*> found;
  for (Irp* irp : driver_irps_) {
    if (irp->internal.image == image) found.push_back(irp);
  }
  return found;
}

void IrpTracker::Quarantine(Irp* irp) {
  Irp* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quarantine_.push_back(irp);
    if (quarantine_.size() > kQuarantineLimit) {
      evicted = quarantine_.front();
      quarantine_.pop_front();
    }
  }
  // Released after the lock is dropped, since the evicted request is no longer reachable through
  // the deque.
  if (evicted) Release(evicted);
}

void IrpTracker::Pin(Irp* irp) { __atomic_add_fetch(&irp->internal.pins, 1, __ATOMIC_SEQ_CST); }

void IrpTracker::Unpin(Irp* irp) {
  // With one pin, Release turns 1 into 0x80000001 and frees nothing; this subtraction then gives
  // 0x80000000 and frees.
  if (__atomic_sub_fetch(&irp->internal.pins, 1, __ATOMIC_SEQ_CST) == kReleased) free(irp);
}

void IrpTracker::Release(Irp* irp) {
  if (__atomic_fetch_or(&irp->internal.pins, kReleased, __ATOMIC_SEQ_CST) == 0) free(irp);
}

size_t IrpTracker::quarantined() {
  std::lock_guard<std::mutex> lock(mutex_);
  return quarantine_.size();
}

}  // namespace ksim
