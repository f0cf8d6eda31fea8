// A thread looks before it sleeps only while its waits are short, and what
// it takes while looking is taken once.

#include "platform/sync/BriefSpin.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sync/EventFd.h"

namespace platform::sync {
namespace {

// Ends one wait that lasted longer than a stream allows.
void LongWait() {
  BriefSpin spin;
  std::this_thread::sleep_for(BriefSpin::kStreaming * 2);
}

// Ends one short wait; false when the machine stalled this thread for
// longer than a stream allows (the caller tries again).
bool ShortWait() {
  const auto start = std::chrono::steady_clock::now();
  { BriefSpin spin; }
  return std::chrono::steady_clock::now() - start < BriefSpin::kStreaming / 2;
}

TEST(BriefSpinTest, LooksOnlyAfterAShortWait) {
  std::thread([] {
    int looks = 0;
    const auto ready = [&looks] {
      ++looks;
      return true;
    };
    // A new thread, and one whose last wait was long, sleeps at once.
    EXPECT_FALSE(BriefSpin().Look(ready));
    LongWait();
    EXPECT_FALSE(BriefSpin().Look(ready));
    EXPECT_EQ(looks, 0);
    bool short_wait = false;
    for (int i = 0; i < 100 && !short_wait; ++i) short_wait = ShortWait();
    ASSERT_TRUE(short_wait);
    EXPECT_TRUE(BriefSpin().Look(ready));
    EXPECT_EQ(looks, 1);
  }).join();
}

// Switches of the calling thread that it did not ask for (another thread
// took its processor).
long TakenSwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// A thread that looks keeps its processor: beside a thread that spins on
// the same processor, a look that yielded between its looks would hand the
// processor over on every one, and a piece that came meanwhile would wait
// behind the spinner's slice.
TEST(BriefSpinTest, ALookKeepsItsProcessorBesideABusyThread) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int processor = 0;
  while (processor < CPU_SETSIZE && !CPU_ISSET(processor, &allowed)) ++processor;
  ASSERT_LT(processor, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  std::atomic<bool> stop{false};
  std::atomic<bool> spinning{false};
  std::thread busy([&] {
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    spinning = true;
    while (!stop) {
    }
  });
  constexpr int kLooks = 50;
  long switches = 0;
  std::thread([&] {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
    while (!spinning) std::this_thread::yield();
    const long before = TakenSwitches();
    for (int look = 0; look < kLooks; ++look) {
      // Each look follows a short wait, so that it looks.
      bool short_wait = false;
      for (int i = 0; i < 100 && !short_wait; ++i) short_wait = ShortWait();
      ASSERT_TRUE(short_wait);
      EXPECT_FALSE(BriefSpin().Look([] { return false; }));
    }
    switches = TakenSwitches() - before;
  }).join();
  stop = true;
  busy.join();
  // The two share the processor slice by slice: a few switches at most.
  EXPECT_LT(switches, kLooks / 5);
}

// A poll ends at once but is no wait: a thread whose waits are long and
// that polls between them still sleeps at once.
TEST(BriefSpinTest, PollsLeaveALongWaitersThreadSleepingAtOnce) {
  std::thread([] {
    const int fd = eventfd::Create(false);
    ASSERT_GE(fd, 0);
    std::mutex mutex;
    std::condition_variable changed;
    int looks = 0;
    const auto ready = [&looks] {
      ++looks;
      return true;
    };
    LongWait();
    EXPECT_FALSE(eventfd::Wait(fd, true, 0));
    EXPECT_FALSE(LookThenWait(mutex, changed, std::chrono::milliseconds(0), [] { return false; }));
    EXPECT_FALSE(BriefSpin().Look(ready));
    EXPECT_EQ(looks, 0);
    close(fd);
  }).join();
}

// Waiters that look before they sleep (their waits are short) still take
// each signal of an auto-reset event once, and none is lost.
TEST(BriefSpinTest, AutoResetEventSignalsGoToOneWaiterEach) {
  const int fd = eventfd::Create(false);
  ASSERT_GE(fd, 0);
  constexpr int kSignals = 50;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  const auto waiter = [&] {
    while (!stop) {
      if (eventfd::Wait(fd, true, 20)) ++taken;
    }
  };
  std::thread first(waiter);
  std::thread second(waiter);
  for (int signal = 1; signal <= kSignals; ++signal) {
    eventfd::Set(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken < signal && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(taken, signal);
  }
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(taken, kSignals);
  EXPECT_FALSE(eventfd::IsSet(fd));
  close(fd);
}

// A waiter that saw the condition while looking frees what it waited on at
// once: the filler, still inside its lock then, must be done with it first
// (the sanitizers see it otherwise).
TEST(BriefSpinTest, AWaiterThatLookedMayFreeWhatItWaitedOn) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> done{false};
  };
  for (int round = 0; round < 20; ++round) {
    auto* slot = new Slot;
    std::atomic<bool> go{false};
    std::thread filler([slot, &go] {
      while (!go) std::this_thread::yield();
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->done = true;
      // Still inside: a waiter that did not wait for the lock has freed it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(slot->done);
      slot->changed.notify_all();
    });
    // A short wait first, so that the next one looks.
    Slot ready;
    ready.done = true;
    LookThenWait(ready.mutex, ready.changed, std::chrono::seconds(30), [&ready] { return ready.done.load(); });
    go = true;
    EXPECT_TRUE(LookThenWait(slot->mutex, slot->changed, std::chrono::seconds(30),
                             [slot] { return slot->done.load(); }));
    delete slot;
    filler.join();
  }
}

}  // namespace
}  // namespace platform::sync
