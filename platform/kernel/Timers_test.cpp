// Timers and timed waits on the manual clock: one due-ordered queue, and a
// timer's expiry that a cancel never sees half done.

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/testing/KernelFixture.h"

namespace ksim {
namespace {

constexpr uint32_t kTimerTag = MakeTag("KTim");

class TimersTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("timers-test");
  }
};

void SetEventDpc(Dpc*, void* context, void*, void*) {
  ke::SetEvent(static_cast<Event*>(context), 0, false);
}

TEST_F(TimersTest, TimedWaitAndTimerExpireInDueOrder) {
  struct Case {
    const char* name;
    int64_t wait_ms;
    int64_t timer_ms;
    NtStatus result;
  } cases[] = {
      {"the wait times out before the timer sets the event", 10, 20, status::kTimeout},
      {"the timer sets the event before the wait times out", 30, 20, status::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    ke::InitializeEvent(&event, EventType::kNotification, false);
    Timer timer;
    Dpc dpc;
    ke::InitializeTimer(&timer);
    ke::InitializeDpc(&dpc, &SetEventDpc, &event);
    ke::SetTimer(&timer, -c.timer_ms * 10000, &dpc);
    std::atomic<NtStatus> result{status::kPending};
    std::thread waiter([&] {
      int64_t timeout = -c.wait_ms * 10000;
      result = ke::WaitForSingleObject(&event, 0, 0, false, &timeout);
    });
    AdvanceWhenWaiting(1, 40);
    waiter.join();
    EXPECT_EQ(result.load(), c.result);
    EXPECT_EQ(ke::ReadStateEvent(&event), 1);
  }
}

// A timer in pool, cancelled and freed the moment it leaves the queue:
// when CancelTimer says it was no longer waiting, its expiry must be over.
TEST_F(TimersTest, CancelAfterExpiryFindsItDone) {
  int half_done = 0;
  for (int round = 0; round < 200; ++round) {
    auto* timer = static_cast<Timer*>(ex::AllocatePool(PoolType::kNonPaged, sizeof(Timer), kTimerTag));
    ke::InitializeTimer(timer);
    ke::SetTimer(timer, -10000, nullptr);
    std::thread advancer([this] { Advance(1); });
    while (__atomic_load_n(&timer->inserted, __ATOMIC_SEQ_CST)) {
    }
    EXPECT_FALSE(ke::CancelTimer(timer));
    if (!ke::ReadStateTimer(timer)) half_done++;
    ex::FreePoolWithTag(timer, kTimerTag);
    advancer.join();
  }
  EXPECT_EQ(half_done, 0);
}

}  // namespace
}  // namespace ksim
