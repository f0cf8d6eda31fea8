#include "common/Core/LoopCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tarvo::Core {
namespace {

// A loop-bound object as the rest of the tree writes them.
class BoundToLoop {
 public:
  explicit BoundToLoop(std::shared_ptr<WorkLoop> loop) : loop_(std::move(loop)) {}
  int Touch() {
    TARVO_CHECK_ON_LOOP(loop_);
    return ++touched_;
  }

 private:
  std::shared_ptr<WorkLoop> loop_;
  int touched_ = 0;
};

#ifndef NDEBUG
TEST(LoopCheckDeathTest, AMethodCalledFromAnotherThreadAbortsNamingItsLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto loop = WorkLoop::Create("session:check");
        loop->Launch();
        BoundToLoop bound(loop);
        bound.Touch();
      },
      "BoundToLoop::Touch.*runs outside its work loop 'session:check'");
}
#endif

TEST(LoopCheck, AMethodCalledOnItsLoopRuns) {
  auto loop = WorkLoop::Create("session:check");
  loop->Launch();
  BoundToLoop bound(loop);
  int result = 0;
  EXPECT_TRUE(loop->PostAndWait([&] { result = bound.Touch(); }));
  EXPECT_EQ(1, result);
  loop->Terminate(false);
}

// Terminate without cancelling lets the workers run what is due after it has
// taken them out of its list of threads: those operations are still on the loop.
TEST(LoopCheck, OperationsDrainedByTerminatePassTheCheck) {
  auto loop = WorkLoop::Create("session:drain");
  loop->Launch();
  BoundToLoop bound(loop);
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  loop->Post([&] {
    while (!release) std::this_thread::yield();
  });
  for (int i = 0; i < 8; ++i) loop->Post([&] { ran += bound.Touch() > 0; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  loop->Terminate(false);
  releaser.join();
  EXPECT_EQ(8, ran);
}

}  // namespace
}  // namespace tarvo::Core
