/*
 * Checks that a call through the gate keeps its owner alive and that Close waits for calls on
 * other threads, up to its deadline. HeldOwnerCall parks a call on a second thread, so the tests
 * decide when it ends.
 */
#include "common/Core/DelegateGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace tarvo::Core {
namespace {

using namespace std::chrono_literals;

struct GateOwner {
  int calls = 0;
};

using OwnerGate = DelegateGate<GateOwner>;

// A call on a thread of its own that enters, then stays until released.
struct HeldOwnerCall {
  // Returns only once the thread has tried to enter, so a test needs no sleep before it relies on
  // the call being under way.
  explicit HeldOwnerCall(OwnerGate& gate) {
    thread = std::thread([&gate, this] {
      OwnerGate::Hold hold(gate);
      if (hold) ++hold->calls;
      entered.set_value(static_cast<bool>(hold));
      release.get_future().wait();
    });
    reached = entered.get_future().get();
  }
  ~HeldOwnerCall() {
    // After End the thread is no longer joinable; a second End would throw, as a promise can be
    // set only once.
    if (thread.joinable()) End();
  }
  void End() {
    release.set_value();
    thread.join();
  }
  std::promise<bool> entered;
  std::promise<void> release;
  std::thread thread;
  bool reached = false;
};

TEST(DelegateGateTest, ACallKeepsTheOwnerAndTheCloseWaitsForItWithinItsBound) {
  OwnerGate gate;
  auto owner = std::make_shared<GateOwner>();
  const std::weak_ptr<GateOwner> watched = owner;
  gate.Open(owner);
  HeldOwnerCall call(gate);
  ASSERT_TRUE(call.reached);
  // The gate holds a weak reference, so the parked call is now the sole owner.
  owner.reset();
  EXPECT_FALSE(watched.expired()) << "the call under way keeps its owner";

  // Gives up at the bound, counting the call still under way.
  EXPECT_EQ(gate.Close(std::chrono::steady_clock::now() + 50ms), 1u);
  EXPECT_FALSE(OwnerGate::Hold(gate)) << "nothing reaches the owner once closed";
  EXPECT_FALSE(watched.expired());

  // Waits for a call that ends within the bound.
  std::thread ender([&call] {
    std::this_thread::sleep_for(50ms);
    call.End();
  });
  EXPECT_EQ(gate.Close(std::chrono::steady_clock::now() + 30s), 0u);
  // Needed before the next check: a call leaves the count first and drops its owner afterwards, so
  // Close may return while the owner still exists.
  ender.join();
  EXPECT_TRUE(watched.expired()) << "the owner went with the last call";
}

TEST(DelegateGateTest, AClosingCallDoesNotWaitForItselfButForOthers) {
  OwnerGate gate;
  auto owner = std::make_shared<GateOwner>();
  gate.Open(owner);
  HeldOwnerCall other(gate);
  {
    OwnerGate::Hold own(gate);
    ASSERT_TRUE(own);
    // Two calls are counted, one on each thread; less its own, Close returns 1.
    EXPECT_EQ(gate.Close(std::chrono::steady_clock::now() + 50ms), 1u) << "only the other thread's call counts";
    other.End();
    EXPECT_EQ(gate.Close(std::chrono::steady_clock::now() + 30s), 0u) << "it counted its own call";
  }
  EXPECT_EQ(owner->calls, 1);
}

TEST(DelegateGateTest, TheWeakReferenceFollowsOpenAndClose) {
  OwnerGate gate;
  EXPECT_TRUE(gate.Weak().expired());
  auto owner = std::make_shared<GateOwner>();
  gate.Open(owner);
  EXPECT_EQ(gate.Weak().lock(), owner);
  gate.Close(std::chrono::steady_clock::now());
  EXPECT_TRUE(gate.Weak().expired());
}

}  // namespace
}  // namespace tarvo::Core
