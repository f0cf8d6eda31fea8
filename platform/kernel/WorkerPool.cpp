#include "platform/kernel/WorkerPool.h"

#include "platform/thread/ThreadName.h"

namespace ksim {
namespace {

thread_local bool t_pool_worker = false;

}  // namespace


WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  JoinThreads(std::chrono::milliseconds(0));
}

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_workers_ < static_cast<int>(queue_.size()) && workers_.size() < kMaxWorkers) {
      idle_workers_++;
      workers_.emplace_back([this] { Run(); });
    }
  }
  work_.notify_one();
}

void WorkerPool::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == blocked_; });
}

void WorkerPool::NoteBlocked(int delta) {
  if (!t_pool_worker) return;
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_ += delta;
  if (queue_.empty() && busy_ == blocked_) idle_.notify_all();
}

size_t WorkerPool::workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

void WorkerPool::Run() {
  platform::thread::SetThreadName("ksim-worker");
  t_pool_worker = true;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    idle_workers_--;
    busy_++;
    lock.unlock();
    job();
    lock.lock();
    busy_--;
    idle_workers_++;
    if (queue_.empty() && busy_ == blocked_) idle_.notify_all();
  }
}

void WorkerPool::StartThread(std::function<void()> routine, std::function<void()> epilogue) {
  auto state = std::make_shared<ThreadState>();
  std::lock_guard<std::mutex> lock(threads_mutex_);
  JoinFinishedLocked();
  std::thread thread([state, routine = std::move(routine), epilogue = std::move(epilogue)] {
    routine();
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
