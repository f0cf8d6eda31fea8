#include "common/Core/WorkLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/Core/LogWriters.h"
#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace tarvo::Core {
namespace {

using namespace std::chrono_literals;

// Records the order in which operations ran.
class Recorder {
 public:
  WorkLoop::Function Step(int id) {
    return [this, id] {
      std::lock_guard lock(mutex_);
      order_.push_back(id);
    };
  }
  std::vector<int> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> order_;
};

// Blocks the loop's worker until released, so that a test can queue behind it.
class Gate {
 public:
  WorkLoop::Function Hold() {
    return [this] {
      entered_.set_value();
      release_.get_future().wait();
    };
  }
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

std::shared_ptr<WorkLoop> Launched(const char* ident, int threads = 1) {
  auto loop = WorkLoop::Create(ident);
  loop->Launch(threads);
  return loop;
}

TEST(WorkLoop, RunsImmediateOperationsFirstThenByDueTime) {
  auto loop = Launched("order");
  Recorder recorder;
  Gate gate;
  loop->Post(gate.Hold());
  gate.WaitEntered();
  loop->PostDelayed(0, recorder.Step(10));  // due now, after every immediate one
  loop->PostDelayed(60, recorder.Step(30));
  loop->PostDelayed(30, recorder.Step(20));
  loop->Post(recorder.Step(1));
  loop->Post(recorder.Step(2));
  loop->Post(recorder.Step(3));
  gate.Release();
  std::this_thread::sleep_for(10ms);
  Semaphore done;
  loop->PostDelayed(100, [&] { done.Post(); });
  ASSERT_TRUE(done.TimedWait(10000));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 10, 20, 30}), recorder.order());
  loop->Terminate(true);
}

// A worker whose thread ends slowly: its thread-local state goes only after
// a while, as OpenSSL's per-thread state does.
std::atomic<bool> slow_exit_done{false};
struct SlowThreadExit {
  ~SlowThreadExit() {
    std::this_thread::sleep_for(200ms);
    slow_exit_done = true;
  }
};

// A loop that stopped itself and whose last reference went with its own
// worker cannot be joined then; it must still be joined before a test (or
// the program) ends, never left running.
TEST(WorkLoop, AWorkerThatDroppedItsOwnLoopIsJoinedByTheNextLoopMade) {
  std::weak_ptr<WorkLoop> weak;
  {
    auto loop = WorkLoop::Create("orphan");
    loop->Launch();
    weak = loop;
    loop->Post([loop] {
      thread_local SlowThreadExit marker;
      (void)marker;
      loop->Terminate(false);
    });
  }
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return weak.expired(); }, 5s));
  auto next = WorkLoop::Create("next");
  EXPECT_TRUE(slow_exit_done) << "the orphaned worker still runs";
}

// At exit the process joins the orphaned workers; one of them may orphan
// another while it is being joined, and that one must be joined too, not
// left to abort the exit.
TEST(WorkLoop, AWorkerOrphanedWhileTheExitJoinsTheOthersIsJoinedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct VerySlowThreadExit {
          ~VerySlowThreadExit() { std::this_thread::sleep_for(600ms); }
        };
        // Drops its own last reference 300 ms on, while the exit joins the first.
        auto later = WorkLoop::Create("later");
        later->Launch();
        later->Post([later] {
          std::this_thread::sleep_for(300ms);
          later->Terminate(false);
        });
        later.reset();
        std::weak_ptr<WorkLoop> weak;
        {
          auto first = WorkLoop::Create("first");
          first->Launch();
          weak = first;
          first->Post([first] {
            thread_local VerySlowThreadExit marker;
            (void)marker;
            first->Terminate(false);
          });
        }
        if (!velmora::test::WaitUntil([&] { return weak.expired(); }, 5s)) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WorkLoop, PostingToAnInactiveLoopFails) {
  auto loop = WorkLoop::Create("idle");
  bool ran = false;
  EXPECT_FALSE(loop->Post([&] { ran = true; }));
  EXPECT_EQ(0u, loop->PostDelayed(5, [&] { ran = true; }));
  EXPECT_FALSE(loop->PostAndWait([&] { ran = true; }));
  loop->Launch(1);
  loop->Terminate(false);
  EXPECT_FALSE(loop->PostAndWait([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(WorkLoop, CancelRemovesQueuedOperationsAndClearsTheHandle) {
  auto loop = Launched("cancel");
  std::atomic<bool> ran{false};
  WorkLoop::Handle handle = loop->PostDelayed(60000, [&] { ran = true; });
  EXPECT_NE(0u, handle);
  EXPECT_EQ(1u, loop->GetQueueSize());
  loop->Cancel(handle);
  EXPECT_EQ(0u, handle);
  EXPECT_EQ(0u, loop->GetQueueSize());

  WorkLoop::Handle done = loop->PostDelayed(0, [] {});
  loop->PostAndWait([] {});
  loop->Cancel(done);  // already ran: only the handle is cleared
  EXPECT_EQ(0u, done);
  loop->Terminate(false);
  EXPECT_FALSE(ran);
}

TEST(WorkLoop, PostAndWaitReturnsOnlyOnceTheOperationRan) {
  auto loop = Launched("wait");
  std::atomic<bool> finished{false};
  EXPECT_TRUE(loop->PostAndWait([&] {
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  EXPECT_TRUE(finished);
  loop->Terminate(false);
}

// A loop that stops while a waited-for operation is running must not release
// its waiter early.
TEST(WorkLoop, PostAndWaitDoesNotReturnWhileItsOperationIsStillRunning) {
  auto loop = Launched("wait-running");
  Gate gate;
  std::atomic<bool> finished{false};
  auto waiter = std::async(std::launch::async, [&] {
    return loop->PostAndWait([&] {
      gate.Hold()();
      finished = true;
    });
  });
  gate.WaitEntered();
  std::thread terminator([&] { loop->Terminate(true); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(50ms));
  gate.Release();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(finished);
  terminator.join();
}

TEST(WorkLoop, PostAndWaitOfAQueuedOperationReportsItsCancellation) {
  auto loop = Launched("wait-queued");
  Gate gate;
  loop->Post(gate.Hold());
  gate.WaitEntered();
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] { return loop->PostAndWait([&] { ran = true; }); });
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return loop->GetQueueSize() != 0; }, 10s));
  EXPECT_EQ(1u, loop->CancelAll());
  EXPECT_FALSE(waiter.get());
  gate.Release();
  loop->Terminate(false);
  EXPECT_FALSE(ran);
}

// Posting races with the final cancel of the workers: every waiter must get
// an outcome, none may block for ever.
TEST(WorkLoop, WaitersRacingTerminationAlwaysGetAnOutcome) {
  for (int round = 0; round < 50; ++round) {
    auto loop = Launched("race");
    std::atomic<bool> go{false};
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] {
        while (!go) std::this_thread::yield();
        bool last = true;
        for (int k = 0; k < 20 && last; ++k) last = loop->PostAndWait([] {});
        return last;
      }));
    }
    go = true;
    loop->Terminate(round % 2 == 0);
    for (auto& waiter : waiters) {
      ASSERT_EQ(std::future_status::ready, waiter.wait_for(10s)) << "a waiter was left blocked";
      waiter.get();
    }
  }
}

TEST(WorkLoop, TerminateWithoutCancelRunsDueOperationsAndCancelsLaterOnes) {
  auto loop = Launched("drain");
  Recorder recorder;
  Gate gate;
  loop->Post(gate.Hold());
  gate.WaitEntered();
  loop->Post(recorder.Step(1));
  loop->Post(recorder.Step(2));
  loop->PostDelayed(60000, recorder.Step(3));
  std::thread terminator([&] { loop->Terminate(false); });
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return !loop->IsActive(); }, 10s));
  gate.Release();
  terminator.join();
  EXPECT_EQ((std::vector<int>{1, 2}), recorder.order());
  EXPECT_EQ(0u, loop->GetQueueSize());
}

TEST(WorkLoop, TerminateWithCancelRunsNothingMoreAndLogsTheCount) {
  const velmora::test::TempFolder folder("velmora-loop");
  auto* writer = new Logging::FileWriter;
  writer->Open(folder / "loop.log");
  Logging::AddWriter(writer, 0);
  Logging::SetLevel(5, 0);

  auto loop = Launched("cancel-all");
  Gate gate;
  loop->Post(gate.Hold());
  gate.WaitEntered();
  Recorder recorder;
  for (int i = 0; i < 5; ++i) loop->Post(recorder.Step(i));
  EXPECT_EQ(5u, loop->GetQueueSize());
  std::thread terminator([&] { loop->Terminate(true); });
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return !loop->IsActive(); }, 10s));
  gate.Release();
  terminator.join();
  EXPECT_TRUE(recorder.order().empty());

  std::ifstream in(folder / "loop.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("There are 5 operations were canceled just before terminating."));
  EXPECT_NE(std::string::npos, text.find("Thread started"));
  EXPECT_NE(std::string::npos, text.find("Thread stopped"));
}

TEST(WorkLoop, OneTerminateStopsEveryThreadOfTheLoop) {
  auto loop = Launched("multi", 5);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  Semaphore all_in;
  std::atomic<int> waiting{0};
  for (int i = 0; i < 5; ++i) {
    loop->Post([&] {
      {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      }
      // Hold each thread until all five are busy, so each took one.
      if (++waiting == 5) {
        for (int k = 0; k < 5; ++k) all_in.Post();
      }
      all_in.Wait();
    });
  }
  loop->Launch(3);  // already active: no more threads
  loop->Terminate(false);
  EXPECT_EQ(5u, seen.size());
  EXPECT_FALSE(loop->IsActive());
}

TEST(WorkLoop, OperationCounterWrapsPast255ToOne) {
  EXPECT_EQ(0, WorkLoop::GetCurrentOpCounter());
  auto loop = Launched("counter");
  std::vector<uint8_t> counters;
  for (int i = 0; i < 256; ++i) {
    loop->PostAndWait([&] { counters.push_back(WorkLoop::GetCurrentOpCounter()); });
  }
  loop->Terminate(false);
  EXPECT_EQ(1, counters[0]);
  EXPECT_EQ(255, counters[254]);
  EXPECT_EQ(1, counters[255]);
}

TEST(WorkLoop, ThreadsAreNamedAfterTheLoopAndKnowTheirLoop) {
  auto loop = Launched("nodes:prober:1");
  std::string name;
  bool inside = false;
  loop->PostAndWait([&] {
    name = Tools::GetThreadName();
    inside = loop->IsCurrentThread();
  });
  EXPECT_EQ("nodes:prober:1", name);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(loop->IsCurrentThread());
  loop->Terminate(false);
}

TEST(WorkLoop, MainLoopRunsOnTheCallingThreadUntilQuit) {
  auto main_loop = WorkLoop::Main();
  EXPECT_TRUE(main_loop->IsActive());
  std::thread::id ran_on;
  main_loop->Post([&] {
    ran_on = std::this_thread::get_id();
    WorkLoop::QuitMain(7);
  });
  EXPECT_EQ(7, WorkLoop::RunMain());
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
  EXPECT_FALSE(main_loop->IsActive());
}

TEST(WorkLoop, TerminatedLoopCanBeLaunchedAgain) {
  auto loop = Launched("again");
  loop->Terminate(false);
  loop->Launch(1);
  EXPECT_TRUE(loop->PostAndWait([] {}));
  loop->Terminate(false);
}

TEST(WorkLoop, LoopMayBeDroppedByItsOwnOperation) {
  auto loop = Launched("self");
  Semaphore done;
  std::weak_ptr<WorkLoop> weak = loop;
  loop->Post([&, weak] {
    if (auto self = weak.lock()) self->Terminate(false);
    done.Post();
  });
  loop.reset();
  ASSERT_TRUE(done.TimedWait(10000));
}

// A loop handed operations close together looks for the next one before it
// sleeps; posts that come at every moment of that look, and just after it
// gave up, must each run.
TEST(WorkLoop, PostsArrivingAroundTheLookBeforeSleepAllRun) {
  auto loop = Launched("stream");
  Semaphore ran;
  for (int index = 0; index < 400; ++index) {
    ASSERT_TRUE(loop->Post([&] { ran.Post(); }));
    ASSERT_TRUE(ran.TimedWait(5000)) << "post " << index << " never ran";
    // Gaps from none to twice the look, so some posts land just after it.
    const auto gap = std::chrono::microseconds(index % 100);
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  loop->Terminate(false);
}

// A loop of one worker takes every ready operation at once; those it took
// and has not run yet still count as queued and are still dropped by
// CancelAll, their waiters told so.
TEST(WorkLoop, CancelAllDropsWhatTheWorkerTookButHasNotRun) {
  auto loop = Launched("taken");
  Gate first;
  loop->Post(first.Hold());
  first.WaitEntered();
  Gate second;
  Recorder recorder;
  loop->Post(second.Hold());
  loop->Post(recorder.Step(1));
  loop->Post(recorder.Step(2));
  auto waiter = std::async(std::launch::async, [&] { return loop->PostAndWait(recorder.Step(3)); });
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return loop->GetQueueSize() == 4; }, 10s));
  // The worker takes the four queued operations together and blocks in the first.
  first.Release();
  second.WaitEntered();
  EXPECT_EQ(3u, loop->GetQueueSize());
  EXPECT_EQ(3u, loop->CancelAll());
  second.Release();
  EXPECT_FALSE(waiter.get());
  loop->Terminate(false);
  EXPECT_TRUE(recorder.order().empty());
  EXPECT_EQ(0u, loop->GetQueueSize());
}

TEST(Semaphore, TimedWaitsAndPosts) {
  Semaphore semaphore;
  EXPECT_FALSE(semaphore.TimedWait(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(semaphore.TimedWait(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  semaphore.Post();
  EXPECT_TRUE(semaphore.TimedWait(0));
  EXPECT_FALSE(semaphore.TimedWait(0));
  std::thread poster([&] {
    std::this_thread::sleep_for(10ms);
    semaphore.Post();
  });
  semaphore.Wait();
  poster.join();
}

}  // namespace
}  // namespace tarvo::Core
