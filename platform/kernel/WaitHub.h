#pragma once

// Where blocked threads sleep. Objects are hashed onto a fixed set of
// buckets, each a mutex and the list of the threads waiting on its
// objects, each thread with a condition variable of its own: a signal
// wakes the threads waiting on that object (only one of them for an object
// that one wait takes), a manual clock advance wakes them all. Waking the
// bucket's every thread for each signal made each worker of a pool wake
// for every request that one of them took.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ksim {

class WaitHub {
 public:
  // A thread blocked on `object`, listed in its bucket while it waits.
  struct Waiter {
    const void* object = nullptr;
    std::thread::id thread = std::this_thread::get_id();
    std::condition_variable cv;
    // Set when a wake went to it; it clears it before each sleep.
    bool woken = false;
    // Wakes chosen for it whose notify is still to come: the waiter may
    // find its object signalled and go on before the notify is made, and
    // its condition variable must outlive that.
    std::atomic<int> wakes_due{0};

    Waiter() = default;
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
  };

  // The waiters that wakes went to under a bucket's mutex, notified when
  // this goes out of scope: made before the lock, so that they are
  // notified after it is let go.
  class Wakes {
   public:
    Wakes() = default;
    ~Wakes();
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;

    // Under the waiter's bucket mutex.
    void Add(Waiter* waiter);

   private:
    // Most signals wake one thread; a notification event or an advance of
    // the manual clock may wake more.
    static constexpr size_t kInline = 4;
    std::array<Waiter*, kInline> inline_{};
    size_t count_ = 0;
    std::vector<Waiter*> more_;
  };

  struct Bucket {
    std::mutex mutex;
    std::vector<Waiter*> waiters;  // in the order they came

    // Under the mutex.
    void Add(Waiter* waiter);
    void Remove(Waiter* waiter);
    // Under the mutex: wakes the threads waiting on `object` (into
    // `wakes`); with `one`, the last come of them that no wake has gone to
    // yet (none, when a wake has gone to each: one of them takes what the
    // signal left).
    void Wake(const void* object, bool one, Wakes& wakes);
  };

  Bucket& For(const void* object);
  void NotifyAll();

  // Called by a waiter just before it sleeps, under its bucket's mutex.
  void NoteSleeping();
  // Tests: waits (real time, up to `timeout`) until `thread` sleeps in a
  // wait that no wake has gone to since: it stays there until its object
  // is signalled or the clock moves, so a test that sees it there knows
  // the thread has not gone on. False at the time-out.
  bool WaitUntilAsleep(std::thread::id thread, std::chrono::milliseconds timeout);

 private:
  bool Asleep(std::thread::id thread);

  std::array<Bucket, 64> buckets_;
  // Tests waiting in WaitUntilAsleep; without any, a sleep notes nothing.
  std::atomic<int> watchers_{0};
  // Guards sleeps_ (counted so that a watcher misses none between its look
  // and its wait). Taken under a bucket's mutex, never the other way.
  std::mutex watch_mutex_;
  uint64_t sleeps_ = 0;
  std::condition_variable watch_changed_;
};

}  // namespace ksim
