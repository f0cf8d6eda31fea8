#include "platform/kernel/JobQueue.h"

#include <utility>

namespace ksim {
namespace {

// The queue whose jobs the calling thread runs, if any.
thread_local JobQueue* t_queue = nullptr;

}  // namespace

bool JobQueue::Post(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    // Each queued job wants a free thread of its own, so that none waits
    // behind a job that blocks.
    start = threads_ < busy_ + queue_.size() && threads_ < max_threads_;
    if (start) ++threads_;
  }
  work_.notify_one();
  return start;
}

void JobQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
}

void JobQueue::RunJobs() {
  t_queue = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    // What the job holds goes before the lock is taken again.
    job = nullptr;
    lock.lock();
    --busy_;
    if (Settled()) idle_.notify_all();
  }
  --threads_;
  t_queue = nullptr;
}

void JobQueue::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void JobQueue::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return Settled(); });
}

bool JobQueue::Settled() const {
  return busy_ == blocked_ && (queue_.empty() || threads_ <= busy_);
}

void JobQueue::NoteBlocked(int delta) {
  JobQueue* self = t_queue;
  if (!self) return;
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (delta > 0) {
    self->blocked_ += static_cast<size_t>(delta);
  } else {
    self->blocked_ -= static_cast<size_t>(-delta);
  }
  if (self->Settled()) self->idle_.notify_all();
}

}  // namespace ksim
