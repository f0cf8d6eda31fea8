#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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
  // The parcels in ascending number order, to write without the lock held
  // (a receive loop freeing acknowledged ones must not wait for a write). A
  // parcel removed meanwhile stays whole: it goes back to the pool only when
  // nobody else holds it.
  std::vector<std::shared_ptr<const CBuffer>> Snapshot();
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

// The numbers of the parcels received, as disjoint ascending ranges. Any
// thread.
class ReceivedParcels {
 public:
  // True when `number` was not there before.
  bool Insert(uint64_t number);
  // "{[10001,10003], [10005,10005]}", or "<empty>".
  std::string ToString();

 private:
  std::mutex lock_;
  std::list<std::pair<uint64_t, uint64_t>> ranges_;
};

}  // namespace tarvo::USB
