#pragma once

// A queue of jobs and the loop its threads take them in, shared by the
// worker pool and the PnP thread. A thread takes the oldest job and runs it
// without the lock, counted busy meanwhile; a kernel wait it makes inside
// the job counts it blocked, so that moving the manual clock can go on
// while every busy thread waits (for another side, or for the clock).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ksim {

class JobQueue {
 public:
  explicit JobQueue(size_t max_threads) : max_threads_(max_threads) {}

  // Any thread. Queues `job`. True when no thread is free to take it and
  // there is room for one more: the caller must then start a thread that
  // calls RunJobs (it is counted from now, so that Settle waits for it).
  [[nodiscard]] bool Post(std::function<void()> job);
  // The loop of one of the queue's threads: runs jobs until Stop and the
  // queue is empty.
  void RunJobs();
  // The threads' loops return once the queue is empty.
  void Stop();

  // Returns when no job is queued or running.
  void Drain();
  // Returns when every busy thread is blocked in a wait and no thread is
  // free to take a queued job.
  void Settle();
  // A kernel wait of the calling thread starts (+1) or ends (-1); counted
  // when the thread is one of a queue's.
  static void NoteBlocked(int delta);

 private:
  // Under mutex_.
  bool Settled() const;

  const size_t max_threads_;
  // Guards every member below.
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;  // started or about to be, and not yet ended
  size_t busy_ = 0;
  size_t blocked_ = 0;  // kernel waits the busy threads are in
  bool stopping_ = false;
};

}  // namespace ksim
