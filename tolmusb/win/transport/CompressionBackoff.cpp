/*
 * Counts down the bytes to send plain after a body that did not shrink.
 */
#include "tolmusb/win/transport/CompressionBackoff.h"

#include <algorithm>

namespace tarvo::USB {

bool CompressionBackoff::ShouldTry(size_t length) {
  std::lock_guard lock(lock_);
  if (skip_left_ == 0) return true;
  // The min keeps the unsigned count from wrapping when the body is longer than the rest.
  skip_left_ -= std::min(skip_left_, length);
  return false;
}

void CompressionBackoff::Clear() {
  std::lock_guard lock(lock_);
  skip_left_ = 0;
  last_skip_ = 0;
}

void CompressionBackoff::DidNotShrink(size_t length) {
  std::lock_guard lock(lock_);
  // Three 1000-byte failures in a row skip 1000, 2000, then 4000 bytes.
  last_skip_ = std::min(std::max(last_skip_ * 2, length), kMostSkippedBytes);
  skip_left_ = last_skip_;
}

}  // namespace tarvo::USB
