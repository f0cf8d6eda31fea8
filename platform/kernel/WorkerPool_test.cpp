// The worker pool: capped growth, system threads joined once finished, and
// a thread that never ends left behind (and counted) instead of hanging.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/kernel/WorkerPool.h"

namespace ksim {
namespace {

using namespace std::chrono_literals;

// Every job blocks until released, so no worker comes free: of 128 jobs, 64 occupy the workers and
// 64 stay queued. Post starts threads before it returns, so the worker count is settled when the
// loop ends.
TEST(WorkerPoolTest, GrowthStopsAtTheCap) {
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  const int jobs = static_cast<int>(WorkerPool::kMaxWorkers) * 2;
  for (int i = 0; i < jobs; ++i) {
    pool.Post([released, &done] {
      released.wait();
      done++;
    });
  }
  EXPECT_EQ(pool.workers(), WorkerPool::kMaxWorkers);
  release.set_value();
  pool.Drain();
  EXPECT_EQ(done.load(), jobs);
}

TEST(WorkerPoolTest, FinishedSystemThreadsAreJoinedAsNewOnesStart) {
  WorkerPool pool;
  std::atomic<int> epilogues{0};
  for (int i = 0; i < 20; ++i) {
    pool.StartThread([] {}, [&epilogues] { epilogues++; });
  }
  // Polls for about two seconds at least before giving up, rather than sleeping a fixed time.
  for (int i = 0; i < 2000 && epilogues.load() < 20; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(epilogues.load(), 20);
  // The epilogue runs just before the thread counts as finished.
  std::this_thread::sleep_for(10ms);
  pool.StartThread([] {}, [] {});
  // Starting the 21st thread joins those that have finished. The bound allows for the new thread
  // and one straggler.
  EXPECT_LE(pool.tracked_threads(), 2u);
  EXPECT_EQ(pool.JoinThreads(1s), 0);
  EXPECT_EQ(pool.tracked_threads(), 0u);
}

TEST(WorkerPoolTest, ThreadThatDoesNotEndIsLeftBehindWithoutItsEpilogue) {
  // Shared pointers, because the thread outlives the pool and could outlive a test that fails
  // early.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto epilogue_ran = std::make_shared<std::atomic<bool>>(false);
  auto routine_left = std::make_shared<std::promise<void>>();
  std::future<void> left = routine_left->get_future();
  {
    WorkerPool pool;
    pool.StartThread([released, routine_left] {
      released.wait();
      routine_left->set_value();
    }, [epilogue_ran] { *epilogue_ran = true; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.JoinThreads(50ms), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // The pool is already destroyed here. The thread wakes, finds itself abandoned in the state it
  // shares, and must skip the epilogue.
  release->set_value();
  // Proves that the routine did end, so a missing epilogue is not just a thread still blocked.
  ASSERT_EQ(left.wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(epilogue_ran->load());
}

}  // namespace
}  // namespace ksim
