#include "common/Core/LoopCheck.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace tarvo::Core
