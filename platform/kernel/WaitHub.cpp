#include "platform/kernel/WaitHub.h"

#include <algorithm>
#include <cstdint>

namespace ksim {

void WaitHub::Bucket::Add(Waiter* waiter) { waiters.push_back(waiter); }

void WaitHub::Bucket::Remove(Waiter* waiter) { std::erase(waiters, waiter); }

WaitHub::Waiter::~Waiter() {
  // A notify still to come is the waker's next few instructions; the waker
  // may be waiting for this thread's processor.
  while (wakes_due.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void WaitHub::Wakes::Add(Waiter* waiter) {
  waiter->woken = true;
  waiter->wakes_due.fetch_add(1, std::memory_order_relaxed);
  if (count_ < kInline) {
    inline_[count_++] = waiter;
  } else {
    more_.push_back(waiter);
  }
}

WaitHub::Wakes::~Wakes() {
  auto notify = [](Waiter* waiter) {
    waiter->cv.notify_one();
    // The waiter may be gone from here on.
    waiter->wakes_due.fetch_sub(1, std::memory_order_release);
  };
  for (size_t index = 0; index < count_; ++index) notify(inline_[index]);
  for (Waiter* waiter : more_) notify(waiter);
}

void WaitHub::Bucket::Wake(const void* object, bool one, Wakes& wakes) {
  // One wake goes to the thread that came last: the one most likely still
  // warm, which the next signal finds looking again, while the others of a
  // pool sleep on rather than each waking in turn.
  for (auto it = waiters.rbegin(); it != waiters.rend(); ++it) {
    Waiter* waiter = *it;
    if (waiter->object != object || (one && waiter->woken)) continue;
    wakes.Add(waiter);
    if (one) return;
  }
}

WaitHub::Bucket& WaitHub::For(const void* object) {
  uintptr_t value = reinterpret_cast<uintptr_t>(object);
  return buckets_[(value >> 4) % buckets_.size()];
}

void WaitHub::NotifyAll() {
  for (Bucket& bucket : buckets_) {
    Wakes wakes;
    std::lock_guard<std::mutex> lock(bucket.mutex);
    for (Waiter* waiter : bucket.waiters) wakes.Add(waiter);
  }
}

void WaitHub::NoteSleeping() {
  if (watchers_.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    ++sleeps_;
  }
  watch_changed_.notify_all();
}

bool WaitHub::Asleep(std::thread::id thread) {
  for (Bucket& bucket : buckets_) {
    std::lock_guard<std::mutex> lock(bucket.mutex);
    for (const Waiter* waiter : bucket.waiters) {
      if (waiter->thread == thread && !waiter->woken) return true;
    }
  }
  return false;
}

bool WaitHub::WaitUntilAsleep(std::thread::id thread, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ++watchers_;
  bool asleep = false;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      seen = sleeps_;
    }
    // Looked at with no lock of this hub's held: a sleeper takes the watch
    // lock under its bucket's.
    asleep = Asleep(thread);
    if (asleep) break;
    std::unique_lock<std::mutex> lock(watch_mutex_);
    if (!watch_changed_.wait_until(lock, deadline, [&] { return sleeps_ != seen; })) break;
  }
  --watchers_;
  return asleep;
}

}  // namespace ksim
