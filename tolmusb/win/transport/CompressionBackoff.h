#pragma once

#include <cstddef>
#include <mutex>

namespace tarvo::USB {

// Which request bodies are worth a compression try. Data that does not
// shrink (a compressed archive, an encrypted volume) would cost the sender
// a whole pass of the codec per body for nothing; after such a body the
// next ones go out plain without a try, as many bytes as the last skip and
// as many again (at least the body's own length, at most kMostSkippedBytes).
// A body that shrinks ends the skipping, so data that compresses is
// compressed again within kMostSkippedBytes of its start.
class CompressionBackoff {
 public:
  static constexpr size_t kMostSkippedBytes = size_t{8} << 20;

  // Whether to try a body of `length` bytes; one that is not tried counts
  // against the bytes still to be skipped.
  bool ShouldTry(size_t length);
  void DidNotShrink(size_t length);
  // A body that shrank, or a new kind of compression: nothing is skipped.
  void Clear();

 private:
  // The driver worker asks and reports; a change of kind, which resets,
  // comes from the owner or from the peer's packets on other threads.
  std::mutex lock_;
  size_t skip_left_ = 0;  // under lock_
  size_t last_skip_ = 0;  // under lock_
};

}  // namespace tarvo::USB
