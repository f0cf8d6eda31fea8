#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CBuffer;

namespace tarvo::USB {

// The parcels sent and not yet acknowledged, by number: what goes out again
// on a new link. Any thread; one lock, held only inside each call.
//
// The bytes kept are bounded: Add waits while they would pass the bound
// (unless nothing is kept), until acknowledgements free room or the wait is
// given up, so a sender that runs ahead of its peer, or keeps sending while
// the link is down, slows down instead of growing without end.
class SentParcels {
 public:
  explicit SentParcels(size_t byte_limit);
  ~SentParcels();

  // Stores the parcel (replacing one of the same number); false when
  // `keep_waiting` said no before there was room. `keep_waiting` is asked
  // under the lock; call WakeWaiters after whatever changes its answer.
  bool Add(uint64_t number, std::shared_ptr<CBuffer> parcel, const std::function<bool()>& keep_waiting);
  // Nothing when absent. The buffer goes back to the pool.
  void Remove(uint64_t number);
  void WakeWaiters();
  using Entry = std::pair<uint64_t, std::shared_ptr<const CBuffer>>;
  // The parcels of `also` at or below `after` that are still kept, then
  // those above `after` in ascending number order up to about `bytes`
  // (one at least), to write without the lock held (a receive loop freeing
  // acknowledged ones must not wait for a write). A parcel removed meanwhile
  // stays whole: it goes back to the pool only when nobody else holds it.
  std::vector<Entry> Snapshot(uint64_t after, const std::vector<uint64_t>& also, size_t bytes);
  size_t GetCount();
  size_t GetBytes();
  // "[2]: 10001, 10002", or "<empty>".
  std::string ToString();

 private:
  const size_t byte_limit_;
  std::mutex lock_;
  std::condition_variable room_;
  std::map<uint64_t, std::shared_ptr<CBuffer>> parcels_;
  size_t bytes_ = 0;
};

// The numbers of the parcels received. Every number at or below the floor
// counts as received (the floor starts at the peer's counter start and
// follows the numbers that come without a gap); above it, disjoint ranges
// in a map, so an insert costs a logarithm of the gaps, never a walk. A
// number too far above the floor, or one more gap than the bound allows,
// is refused: a peer that sends such numbers gets its link dropped rather
// than the receiver's time and memory. Any thread.
class ReceivedParcels {
 public:
  enum class Verdict {
    kNew,
    kDuplicate,
    kRefused,  // too far ahead, or one gap too many
  };
  // How far above the floor a number may be; a sender keeps far fewer
  // parcels unacknowledged.
  static constexpr uint64_t kMaxAhead = 1u << 20;
  // Gaps come only from a few parcels overtaking each other.
  static constexpr size_t kMaxGaps = 4096;

  explicit ReceivedParcels(uint64_t floor = 0);
  // The peer's counter start, before anything is received.
  void SetFloor(uint64_t floor);
  // What Insert would answer, without recording anything.
  Verdict Check(uint64_t number);
  // Records `number` when Check calls it new; true when it did.
  bool Insert(uint64_t number);
  // "{[10001,10003], [10005,10005]}", or "<empty>".
  std::string ToString();

 private:
  Verdict CheckLocked(uint64_t number) const;

  std::mutex lock_;  // guards everything below
  uint64_t floor_;
  // The lowest number received; with floor_ at or above it, [lowest_,
  // floor_] is the first range.
  uint64_t lowest_ = 0;
  bool any_ = false;
  // Ranges above floor_ + 1, by their low end: low -> high.
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace tarvo::USB
