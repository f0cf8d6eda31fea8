#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <thread>

// A thread handed one piece of work after another looks for the next for a
// short while before it sleeps: waking a sleeping thread costs the waker a
// system call and often its processor, and the woken thread a trip through
// the scheduler, far more than a small request itself. A thread whose
// waits are long sleeps at once, so idle threads never burn a processor.
namespace platform::sync {

// Looks at `ready` until it holds (true) or `looking` has passed (false),
// yielding the processor between looks.
template <typename Ready>
bool LookFor(const Ready& ready, std::chrono::microseconds looking) {
  const auto until = std::chrono::steady_clock::now() + looking;
  do {
    if (ready()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// One blocking wait of the calling thread. Look spins only when the
// thread's last such wait ended within kStreaming of its start.
class BriefSpin {
 public:
  // A request from a program to a device shared from another machine goes
  // round in 150 to 300 us, and the threads along it (the program's, both
  // kernel hosts', both services') each wait about that long for their next
  // piece: a look shorter than that let nearly all of them fall asleep, and
  // each wake-up on the way cost 20 to 70 us. A thread whose last wait
  // outlasted a look would most likely look in vain: it sleeps at once, so
  // that on a busy machine, where every request takes longer, the looks
  // stop by themselves instead of taking the processors from the threads
  // with work.
  //
  // The look must outlast a request whose threads all slept, though: one
  // stall left them all asleep, and with slow wake-ups (a virtual machine
  // whose idle processors sleep in its host) such a request took 500 to
  // 1000 us. A shorter look never catches such a request's pieces, so
  // nobody looks again and the requests stay that slow for good; a look that
  // outlasts it catches the first pieces again, and the rest follow.
  static constexpr std::chrono::microseconds kLooking{1000};
  static constexpr std::chrono::microseconds kStreaming = kLooking;

  // A poll (`may_block` false) neither looks nor counts as a wait: it always
  // ends at once, and a thread that polled before its next long wait would
  // otherwise spin away the look on every such wait.
  explicit BriefSpin(bool may_block = true) : may_block_(may_block), start_(std::chrono::steady_clock::now()) {}
  ~BriefSpin() {
    if (may_block_) Streaming() = std::chrono::steady_clock::now() - start_ < kStreaming;
  }
  BriefSpin(const BriefSpin&) = delete;
  BriefSpin& operator=(const BriefSpin&) = delete;

  // True once `ready` holds within kLooking; false at once on a thread
  // whose waits are long.
  template <typename Ready>
  bool Look(const Ready& ready) {
    return may_block_ && Streaming() && LookFor(ready, kLooking);
  }

 private:
  static bool& Streaming() {
    thread_local bool streaming = false;
    return streaming;
  }

  const bool may_block_;
  const std::chrono::steady_clock::time_point start_;
};

// The length of a queue that a lock guards, kept beside it for a thread
// that looks for work without the lock (LookUnlocked).
class LookableLength {
 public:
  // Under the queue's lock, after each change of the queue.
  void Set(size_t length) { length_.store(length, std::memory_order_release); }
  bool Any() const { return length_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<size_t> length_{0};
};

// The threads that look for a queue's work without its lock
// (LookUnlocked), counted under the lock. Whoever queues work wakes a
// sleeping thread only for what the lookers will not take: each looker
// takes a piece itself, and a sleeper woken beside it costs the queuer a
// system call and the sleeper a trip through the scheduler for nothing.
class Lookers {
 public:
  // Under the lock, with `queued` pieces of work in the queue.
  bool NeedWaking(size_t queued) const { return looking_ < queued; }
  // Under the lock: whether a thread looks already.
  bool Any() const { return looking_ != 0; }
  void Enter() { ++looking_; }
  void Leave() { --looking_; }

 private:
  size_t looking_ = 0;
};

// Before a wait under `lock` (held on entry and on return): a thread whose
// waits are short lets go of the lock and looks at `ready` a while, which
// must therefore be safe to read without it (an atomic). With `lookers`,
// it counts among them meanwhile, so that it is not woken as well.
template <typename Ready>
void LookUnlocked(BriefSpin& spin, std::unique_lock<std::mutex>& lock, const Ready& ready,
                  Lookers* lookers = nullptr) {
  if (lookers) lookers->Enter();
  lock.unlock();
  spin.Look(ready);
  lock.lock();
  if (lookers) lookers->Leave();
}

// Waits on `changed` until `done` holds (false once `timeout` passed); the
// one who makes `done` hold does so under `mutex` and notifies. A thread
// whose waits are short looks first, without the lock, so `done` must be
// safe to read without it (an atomic).
template <typename Done>
bool LookThenWait(std::mutex& mutex, std::condition_variable& changed, std::chrono::milliseconds timeout,
                  const Done& done) {
  // A poll (no time) only looks once, under the lock.
  BriefSpin spin(timeout.count() > 0);
  if (spin.Look(done)) {
    // The one who made it hold may still hold the lock: once it has let go,
    // the caller may free what the lock and the condition live in.
    std::lock_guard<std::mutex> settled(mutex);
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, done);
}

// The same without a time-out.
template <typename Done>
void LookThenWait(std::mutex& mutex, std::condition_variable& changed, const Done& done) {
  BriefSpin spin;
  if (spin.Look(done)) {
    std::lock_guard<std::mutex> settled(mutex);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, done);
}

}  // namespace platform::sync
