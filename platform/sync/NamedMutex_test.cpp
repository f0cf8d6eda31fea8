/*
 * Checks that a named mutex has one owner at a time and passes on when that owner closes it or its
 * process ends. Two objects in one process compete as two processes would, since each opens the
 * lock file itself. In the second test one pipe reports that the child owns the mutex, and the
 * other tells the child when to end.
 */
#include "platform/sync/NamedMutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/ScopedMachineRoot.h"

namespace platform::sync {
namespace {

using namespace std::chrono_literals;
constexpr char kName[] = "Local\\VelmoraGUIMutex";

TEST(NamedMutexTest, OneOwnerAtATimeAndReleasedWhenClosed) {
  velmora::test::ScopedMachineRoot machine;
  auto first = NamedMutex::Create(kName);
  auto second = NamedMutex::Create(kName);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Wait(100ms), NamedMutex::WaitResult::kAcquired);
  // Answered from the held flag without trying the lock again, so even a zero time-out succeeds.
  EXPECT_EQ(first->Wait(0ms), NamedMutex::WaitResult::kAcquired) << "the owner may wait again";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second->Wait(100ms), NamedMutex::WaitResult::kTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(NamedMutex::Create("Local\\Another")->Wait(0ms), NamedMutex::WaitResult::kAcquired);

  first.reset();
  EXPECT_EQ(second->Wait(100ms), NamedMutex::WaitResult::kAcquired);
}

// A holder that dies without closing releases the mutex, and a waiter that
// started before gets it within its wait.
TEST(NamedMutexTest, ReleasedWhenItsOwnerDies) {
  velmora::test::ScopedMachineRoot machine;
  int ready[2];
  int finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Otherwise the child's own copy of the write end would keep its read below from ever seeing
    // the end of the pipe.
    close(finish[1]);
    auto mutex = NamedMutex::Create(kName);
    char byte = mutex && mutex->Wait(0ms) == NamedMutex::WaitResult::kAcquired ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    (void)!read(finish[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  auto mutex = NamedMutex::Create(kName);
  EXPECT_EQ(mutex->Wait(50ms), NamedMutex::WaitResult::kTimeout);
  // Ends the child's blocked read; the wait below then retries until the exiting child's lock is
  // gone.
  close(finish[1]);
  EXPECT_EQ(mutex->Wait(10s), NamedMutex::WaitResult::kAcquired);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  close(finish[0]);
}

}  // namespace
}  // namespace platform::sync
