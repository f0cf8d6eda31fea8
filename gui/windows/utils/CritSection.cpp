/*
 * Wraps a recursive mutex and keeps a flag beside it that other threads may read.
 */
#include "gui/windows/utils/CritSection.h"

namespace tarvo {

void CCritSection::Lock() {
  mutex_.lock();
  locked_ = true;
}

void CCritSection::Unlock() {
  // Cleared while the mutex is still held; done afterwards, it could wipe out the next holder's
  // true.
  locked_ = false;
  mutex_.unlock();
}

bool CCritSection::TryLock() {
  if (!mutex_.try_lock()) return false;
  locked_ = true;
  return true;
}

}  // namespace tarvo
