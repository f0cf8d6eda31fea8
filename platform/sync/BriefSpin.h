#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>

// A thread handed one piece of work after another looks for the next for a
// few microseconds before it sleeps on what wakes it: a piece that comes
// that soon saves the waker a system call and the waiter a trip through the
// scheduler. The look never gives the processor away: on a busy machine a
// yield hands it to a thread that keeps it for a whole slice, and the piece
// that came meanwhile waits behind it. A thread whose waits are long sleeps
// at once, so idle threads never burn a processor.
namespace platform::sync {

// One moment of a look: tells the processor that the thread spins, so that
// a sibling thread of its core runs meanwhile.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at `ready` until it holds (true) or `looking` has passed (false),
// keeping the processor between looks. Out of line, so that a profile
// tells the looks' time from the work of the thread that looks.
template <typename Ready>
__attribute__((noinline)) bool LookFor(const Ready& ready, std::chrono::microseconds looking) {
  const auto until = std::chrono::steady_clock::now() + looking;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    for (int pause = 0; pause < 16; ++pause) SpinPause();
  }
}

// One blocking wait of the calling thread. Look spins only when the
// thread's last such wait ended within kStreaming of its start.
class BriefSpin {
 public:
  // A request from a program to a device shared from another machine goes
  // round in 150 to 300 us through a dozen threads (the program's, both
  // kernel hosts', both services'), each of which waits most of that for
  // its next piece: no look short enough to be cheap catches those, and
  // they sleep on what wakes them. A look pays where the next piece follows
  // within microseconds (a reply on the same host, the next request of a
  // batch); a longer one cost every such thread a processor for the whole
  // trip, 2 to 3 ms of processor time per trip, and under load gave the
  // processors to busy threads instead of to the pieces.
  static constexpr std::chrono::microseconds kLooking{5};
  // A thread looks only while its waits end within this: one whose last
  // wait was longer is not handed pieces in a stream, and sleeps at once.
  static constexpr std::chrono::microseconds kStreaming{1000};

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
