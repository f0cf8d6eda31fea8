#pragma once

// Threads that run pieces of work (a connection, a request) that may block
// for as long as they like. A thread that has finished one waits a while
// for the next before it ends: a client's requests follow each other
// closely, and a new thread for each cost more than the request itself.
// Ended threads are joined at the next start, or all at the end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync/BriefSpin.h"

namespace ksim {

class Threads {
 public:
  // How long a thread with nothing to do waits for the next piece of work.
  static constexpr std::chrono::seconds kIdleTime{2};

  ~Threads() { JoinAll(); }

  // Any thread: on a waiting thread, or on a new one.
  void Start(std::function<void()> work);
  // Waits for every piece of work started so far and ends the waiting
  // threads; later starts make threads anew.
  void JoinAll();

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  // Runs `work`, then what is queued, until nothing comes within kIdleTime
  // or the threads are joined.
  void Run(std::function<void()> work, Entry* entry);
  std::list<Entry> Take(bool only_ended);
  // Under the lock: after each change of the queue.
  void Counted() { queued_count_.Set(queue_.size()); }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
  // The queue's length, for a thread that looks without the lock.
  platform::sync::LookableLength queued_count_;
  platform::sync::Lookers lookers_;
  size_t waiting_ = 0;
  bool joining_ = false;
  std::list<Entry> threads_;
};

}  // namespace ksim
