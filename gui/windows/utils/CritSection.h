#pragma once

#include <atomic>
#include <mutex>

namespace tarvo {

// The lock of the client's model: recursive, with a flag that tells whether
// it is held. The flag is cleared by the first Unlock of a nested pair.
class CCritSection {
 public:
  CCritSection() = default;
  CCritSection(const CCritSection&) = delete;
  CCritSection& operator=(const CCritSection&) = delete;

  void Lock();
  void Unlock();
  // Enters only when no other thread holds the section.
  bool TryLock();
  bool IsLocked() const { return locked_; }

 private:
  std::recursive_mutex mutex_;
  // Written only by the holder; atomic so that others may look at it.
  std::atomic<bool> locked_ = false;
};

}  // namespace tarvo
