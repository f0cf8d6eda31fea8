#pragma once

// Threads at PASSIVE_LEVEL for work items and the kernel's own deferred
// jobs (such as sending CLOSE): the pool grows when every worker is busy, up
// to a cap. System threads are tracked here too: finished ones are joined as
// new ones start, and those still running when the kernel stops are waited
// for a bounded time, then left behind and counted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ksim {

class WorkerPool {
 public:
  static constexpr size_t kMaxWorkers = 64;

  WorkerPool() = default;
  ~WorkerPool();

  void Post(std::function<void()> job);
  // Returns when no job is queued or running.
  void Drain();
  // Returns when no job is queued and every running job is blocked in a
  // wait: moving the manual clock must not wait for a work item that waits
  // for another side (or for the clock itself).
  void Settle();
  // A wait of the calling thread starts (+1) or ends (-1); counted when the
  // thread is one of the pool's workers.
  void NoteBlocked(int delta);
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

  void Run();
  void JoinFinishedLocked();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  int idle_workers_ = 0;
  int busy_ = 0;
  int blocked_ = 0;  // busy workers blocked in a wait
  bool stopping_ = false;
  std::list<std::thread> workers_;
  std::mutex threads_mutex_;
  std::list<SystemThread> system_threads_;
};

}  // namespace ksim
