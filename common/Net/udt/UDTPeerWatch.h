#pragma once

#include <cstdint>

namespace tarvo::Net {

// Tells a UDT link whose peer has gone from one that is merely quiet. The
// library's own test for a dead peer never holds with the fixed
// retransmission time-out our congestion control sets: each expiry counts
// as a response, so a path that loses everything would carry the link
// forever. A link is lost here when packets it sent stayed unacknowledged
// and nothing at all came from the peer for `silence_limit_ms`; a link with
// nothing in flight is never judged, however long it stays quiet. One
// thread at a time (the socket's reader).
class UDTPeerWatch {
 public:
  explicit UDTPeerWatch(uint64_t silence_limit_ms) : silence_limit_ms_(silence_limit_ms) {}

  // Looks at the library's counters of `handle` at `now_ms` (steady clock);
  // false when the peer counts as gone.
  bool PeerAlive(int64_t handle, uint64_t now_ms);
  uint64_t silence_limit_ms() const { return silence_limit_ms_; }

 private:
  const uint64_t silence_limit_ms_;
  int64_t heard_ = -1;  // packets of any kind received from the peer
  uint64_t silent_since_ms_ = 0;
};

}  // namespace tarvo::Net
