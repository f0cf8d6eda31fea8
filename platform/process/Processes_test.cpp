/*
 * Checks the process snapshot and the debugger query against facts the test gets from the system
 * itself: its own id and parent id, and a forked child that puts itself under trace. The child
 * reports one byte through a pipe, and the parent then resumes it until it has exited.
 */
#include "platform/process/Processes.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace platform::process {
namespace {

const ProcessEntry* Find(const std::vector<ProcessEntry>& processes, uint32_t id) {
  auto found = std::find_if(processes.begin(), processes.end(), [id](const ProcessEntry& entry) {
    return entry.process_id == id;
  });
  return found == processes.end() ? nullptr : &*found;
}

TEST(ProcessesTest, SnapshotHoldsThisProcessWithItsParentAndName) {
  std::vector<ProcessEntry> processes;
  ASSERT_TRUE(TakeSnapshot(processes));
  const ProcessEntry* self = Find(processes, static_cast<uint32_t>(getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent_process_id, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->executable, "platform_process_test");
  EXPECT_NE(Find(processes, self->parent_process_id), nullptr);
}

TEST(ProcessesTest, DebuggerIsSeenOnlyWhileOneIsAttached) {
  EXPECT_FALSE(IsDebuggerPresent());
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The child asks its parent to trace it, then reports what it sees.
    char seen = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && IsDebuggerPresent() ? 1 : 0;
    (void)!write(result[1], &seen, 1);
    // Leaves without the exit handlers and stdio buffers inherited over fork, so the child neither
    // runs the parent's teardown nor prints its pending output twice.
    _exit(0);
  }
  char seen = 0;
  ASSERT_EQ(read(result[0], &seen, 1), 1);
  EXPECT_EQ(seen, 1);
  int status = 0;
  // A traced child stops at its exit signals; let it go until it ends.
  for (int round = 0; round < 10 && waitpid(child, &status, 0) == child && !WIFEXITED(status); ++round) {
    // The last argument is the signal to deliver; null drops the one the child stopped for.
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
  }
  close(result[0]);
  close(result[1]);
}

}  // namespace
}  // namespace platform::process
