#include "platform/kernel/host/Threads.h"

#include <utility>

#include "platform/sync/BriefSpin.h"

namespace ksim {

std::list<Threads::Entry> Threads::Take(bool only_ended) {
  std::list<Entry> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (!only_ended || it->ended) taken.splice(taken.end(), threads_, it);
    it = next;
  }
  return taken;
}

void Threads::Start(std::function<void()> work) {
  for (Entry& entry : Take(true)) entry.thread.join();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each waiting thread takes one piece: work beyond them gets a thread
    // of its own, so that nothing waits behind a piece that blocks.
    if (waiting_ <= queue_.size()) {
      Entry& entry = threads_.emplace_back();
      entry.thread = std::thread(&Threads::Run, this, std::move(work), &entry);
      return;
    }
    queue_.push_back(std::move(work));
    Counted();
    wake = lookers_.NeedWaking(queue_.size());
  }
  // Once the lock is let go: a thread woken while it was held would block
  // on it at once and need a second wake.
  if (wake) queued_.notify_one();
}

void Threads::Run(std::function<void()> work, Entry* entry) {
  for (;;) {
    work();
    // What it holds goes now, not when the next piece comes.
    work = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    {
      // A client's next request often follows the answer at once: a thread
      // that has just served one looks for it a while before it sleeps
      // (counted as waiting, so that the request is queued for it).
      platform::sync::BriefSpin spin;
      if (queue_.empty() && !joining_) {
        platform::sync::LookUnlocked(spin, lock,
                                     [this] { return queued_count_.Any(); }, &lookers_);
      }
      queued_.wait_for(lock, kIdleTime, [this] { return !queue_.empty() || joining_; });
    }
    --waiting_;
    if (queue_.empty()) {
      entry->ended = true;
      return;
    }
    work = std::move(queue_.front());
    queue_.pop_front();
    Counted();
  }
}

void Threads::JoinAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joining_ = true;
  }
  queued_.notify_all();
  for (Entry& entry : Take(false)) entry.thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  joining_ = false;
}

}  // namespace ksim
