#pragma once

// Threads at PASSIVE_LEVEL for work items and the kernel's own deferred
// jobs (such as sending CLOSE). The pool grows when every worker is busy.

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ksim {

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();

  void Post(std::function<void()> job);
  // Returns when no job is queued or running.
  void Drain();

  // System threads are tracked here so the kernel can join them.
  void StartThread(std::function<void()> body);
  void JoinThreads();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  int idle_workers_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
  std::list<std::thread> workers_;
  std::mutex threads_mutex_;
  std::list<std::thread> system_threads_;
};

}  // namespace ksim
