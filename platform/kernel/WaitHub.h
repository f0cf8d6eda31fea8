#pragma once

// Where blocked threads sleep. Objects are hashed onto a fixed set of
// buckets, each a mutex and the list of the threads waiting on its
// objects, each thread with a condition variable of its own: a signal
// wakes the threads waiting on that object (only one of them for an object
// that one wait takes), a manual clock advance wakes them all. Waking the
// bucket's every thread for each signal made each worker of a pool wake
// for every request that one of them took.

#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ksim {

class WaitHub {
 public:
  // A thread blocked on `object`, listed in its bucket while it waits.
  struct Waiter {
    const void* object = nullptr;
    std::condition_variable cv;
    // Set when a wake went to it; it clears it before each sleep.
    bool woken = false;
  };

  struct Bucket {
    std::mutex mutex;
    std::vector<Waiter*> waiters;  // in the order they came

    // Under the mutex.
    void Add(Waiter* waiter);
    void Remove(Waiter* waiter);
    // Under the mutex: wakes the threads waiting on `object`; with `one`,
    // the last come of them that no wake has gone to yet (none, when a wake
    // has gone to each: one of them takes what the signal left).
    void Wake(const void* object, bool one);
  };

  Bucket& For(const void* object);
  void NotifyAll();

 private:
  std::array<Bucket, 64> buckets_;
};

}  // namespace ksim
