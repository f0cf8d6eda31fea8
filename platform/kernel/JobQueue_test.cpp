// The job loop the worker pool and the PnP thread share: each queued job
// gets a free thread up to the cap, and the queue counts as settled once
// every busy thread is blocked and none is free for what is still queued.

#include "platform/kernel/JobQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <thread>

namespace ksim {
namespace {

// A job that blocks in a "kernel wait" until `released`.
std::function<void()> BlockingJob(std::shared_future<void> released, std::atomic<int>* done) {
  return [released, done] {
    JobQueue::NoteBlocked(1);
    released.wait();
    JobQueue::NoteBlocked(-1);
    ++*done;
  };
}

TEST(JobQueueTest, EachQueuedJobGetsAThreadOfItsOwnUpToTheCap) {
  struct Case {
    size_t max_threads;
    int jobs;
  } const kCases[] = {
      {1, 3},  // the PnP thread: one, the rest queue behind it
      {4, 4},
      {4, 9},  // the pool at its cap
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.max_threads << " threads, " << c.jobs << " jobs");
    JobQueue queue(c.max_threads);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done{0};
    std::list<std::thread> threads;
    for (int i = 0; i < c.jobs; ++i) {
      if (queue.Post(BlockingJob(released, &done))) threads.emplace_back([&] { queue.RunJobs(); });
    }
    EXPECT_EQ(threads.size(), std::min(c.max_threads, static_cast<size_t>(c.jobs)));
    // Every thread blocked, and none free for the jobs still queued: moving
    // the clock may go on.
    queue.Settle();
    EXPECT_EQ(done.load(), 0);
    release.set_value();
    queue.Drain();
    EXPECT_EQ(done.load(), c.jobs);
    queue.Stop();
    for (std::thread& thread : threads) thread.join();
  }
}

}  // namespace
}  // namespace ksim
