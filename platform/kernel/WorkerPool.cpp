/*
 * Keeps two kinds of threads: workers that share one job queue, and system threads that each run a
 * single routine. The queue decides when another worker is needed, and Post then starts it. A
 * system thread and the pool share a small state block, whose mutex settles whether the thread
 * finished or was abandoned.
 */
#include "platform/kernel/WorkerPool.h"

#include "platform/thread/ThreadName.h"

namespace ksim {

WorkerPool::~WorkerPool() {
  jobs_.Stop();
  std::list<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    workers.swap(workers_);
  }
  // Joined outside the lock, because a job still running may call back into the pool and need that
  // mutex.
  for (std::thread& worker : workers) worker.join();
  JoinThreads(std::chrono::milliseconds(0));
}

void WorkerPool::Post(std::function<void()> job) {
  if (!jobs_.Post(std::move(job))) return;
  std::lock_guard<std::mutex> lock(workers_mutex_);
  workers_.emplace_back([this] {
    platform::thread::SetThreadName("ksim-worker");
    jobs_.RunJobs();
  });
}

void WorkerPool::Drain() { jobs_.Drain(); }

void WorkerPool::Settle() { jobs_.Settle(); }

size_t WorkerPool::workers() {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  return workers_.size();
}

void WorkerPool::StartThread(std::function<void()> routine, std::function<void()> epilogue) {
  auto state = std::make_shared<ThreadState>();
  std::lock_guard<std::mutex> lock(threads_mutex_);
  JoinFinishedLocked();
  std::thread thread([state, routine = std::move(routine), epilogue = std::move(epilogue)] {
    routine();
    // Held across the epilogue, so JoinThreads sees it either done or not begun. An epilogue must
    // therefore not call StartThread, which would lock this same state again.
    std::lock_guard<std::mutex> state_lock(state->mutex);
    if (!state->abandoned) epilogue();
    state->finished = true;
    state->finished_cv.notify_all();
  });
  system_threads_.push_back(SystemThread{std::move(thread), std::move(state)});
}

void WorkerPool::JoinFinishedLocked() {
  for (auto it = system_threads_.begin(); it != system_threads_.end();) {
    bool finished;
    {
      std::lock_guard<std::mutex> state_lock(it->state->mutex);
      finished = it->state->finished;
    }
    // The state's lock is gone by now, as erasing may destroy its mutex.
    if (finished) {
      it->thread.join();
      it = system_threads_.erase(it);
    } else {
      ++it;
    }
  }
}

int WorkerPool::JoinThreads(std::chrono::milliseconds grace) {
  std::list<SystemThread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads.swap(system_threads_);
  }
  // One deadline for all threads: three stuck ones with a grace of 50 ms cost 50 ms, not 150. Past
  // it, a finished thread is still joined, since the wait checks its condition first.
  auto deadline = std::chrono::steady_clock::now() + grace;
  int left = 0;
  for (SystemThread& system_thread : threads) {
    bool finished;
    {
      std::unique_lock<std::mutex> state_lock(system_thread.state->mutex);
      finished = system_thread.state->finished_cv.wait_until(
          state_lock, deadline, [&] { return system_thread.state->finished; });
      if (!finished) system_thread.state->abandoned = true;
    }
    if (finished) {
      system_thread.thread.join();
    } else {
      system_thread.thread.detach();
      left++;
    }
  }
  return left;
}

size_t WorkerPool::tracked_threads() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  return system_threads_.size();
}

}  // namespace ksim
