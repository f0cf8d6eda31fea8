#pragma once

// Threads at PASSIVE_LEVEL for work items and the kernel's own deferred
// jobs (such as sending CLOSE): the pool grows when every worker is busy, up
// to a cap. System threads are tracked here too: finished ones are joined as
// new ones start, and those still running when the kernel stops are waited
// for a bounded time, then left behind and counted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/kernel/JobQueue.h"

namespace ksim {

class WorkerPool {
 public:
  static constexpr size_t kMaxWorkers = 64;

  WorkerPool() : jobs_(kMaxWorkers) {}
  ~WorkerPool();

  void Post(std::function<void()> job);
  // Returns when no job is queued or running.
  void Drain();
  // Returns when no job is queued and every running job is blocked in a
  // wait: moving the manual clock must not wait for a work item that waits
  // for another side (or for the clock itself).
  void Settle();
  size_t workers();

  // Runs `routine` on a new thread, then `epilogue` unless the thread was
  // left behind by then (the epilogue may touch the kernel; a thread left
  // behind must not).
  void StartThread(std::function<void()> routine, std::function<void()> epilogue);
  // Joins every system thread that ends within `grace`; the rest are left
  // behind. Returns how many were left.
  int JoinThreads(std::chrono::milliseconds grace);
  // System threads not yet joined (finished or not).
  size_t tracked_threads();

 private:
  struct ThreadState {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    bool abandoned = false;
  };
  struct SystemThread {
    std::thread thread;
    std::shared_ptr<ThreadState> state;
  };

  void JoinFinishedLocked();

  JobQueue jobs_;
  // Guards workers_.
  std::mutex workers_mutex_;
  std::list<std::thread> workers_;
  std::mutex threads_mutex_;
  std::list<SystemThread> system_threads_;
};

}  // namespace ksim
