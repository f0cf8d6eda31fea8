/*
 * Checks that a named event lasts exactly as long as its holder, first within one process and then
 * with a forked child that is killed while holding it.
 */
#include "platform/sync/NamedEvent.h"
#include "testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::sync {
namespace {

constexpr char kName[] = "Global\\velmora-service.working";

TEST(NamedEventTest, ExistsOnlyWhileHeld) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_FALSE(NamedEvent::Exists(kName));
  {
    auto event = NamedEvent::Create(kName);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(NamedEvent::Exists(kName));
    // Each Create opens the lock file anew, and flock sets separately opened descriptors against
    // each other even within one process.
    EXPECT_EQ(NamedEvent::Create(kName), nullptr) << "a second holder must not win";
    EXPECT_FALSE(NamedEvent::Exists("Global\\another")) << "names are separate events";
  }
  EXPECT_FALSE(NamedEvent::Exists(kName));
  EXPECT_NE(NamedEvent::Create(kName), nullptr);
}

// The event dies with its process, even one that ends without cleaning up.
TEST(NamedEventTest, DiesWithItsHolderProcess) {
  velmora::test::ScopedMachineRoot machine;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Forking before Create keeps the lock's open file out of the parent; an inherited copy would
  // hold the lock past the child's death.
  const pid_t child = fork();
  if (child == 0) {
    auto event = NamedEvent::Create(kName);
    char byte = event ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_TRUE(NamedEvent::Exists(kName));
  EXPECT_EQ(NamedEvent::Create(kName), nullptr);
  kill(child, SIGKILL);
  // Once the child is reaped its descriptors are closed, so the lock is gone before Exists looks.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(NamedEvent::Exists(kName));
  EXPECT_NE(NamedEvent::Create(kName), nullptr);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace platform::sync
