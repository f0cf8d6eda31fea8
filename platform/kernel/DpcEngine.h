#pragma once

// The "processor" threads: each runs queued DPCs at DISPATCH_LEVEL.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/BriefSpin.h"

namespace ksim {

struct Dpc;
class Kernel;

class DpcEngine {
 public:
  DpcEngine(Kernel* kernel, int processors);
  ~DpcEngine();

  bool Insert(Dpc* dpc, void* argument1, void* argument2);
  bool Remove(Dpc* dpc);
  // Returns when no DPC is queued or running.
  void Drain();
  // True when `dpc` lies in [begin, end) and is queued; it is then removed.
  bool DefuseIn(const void* begin, const void* end, const Dpc** found);

 private:
  void Run(int number);
  // Under the lock, which it lets go while it looks: returns when a DPC may
  // be queued or the engine stops.
  void WaitForWork(std::unique_lock<std::mutex>& lock);
  // Under the lock: after each change of the queue.
  void Counted() { queued_.Set(queue_.size()); }

  Kernel* kernel_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Dpc*> queue_;
  // The queue's length, for a thread that looks without the lock.
  platform::sync::LookableLength queued_;
  platform::sync::Lookers lookers_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ksim
