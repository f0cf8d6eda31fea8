/*
 * Checks that message numbers lie in the range, stay the same for a name, differ between names and
 * agree between two processes. Tests run in one process share its table, so names registered by
 * one stay taken in the next.
 */
#include "platform/ui/window/RegisteredMessages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace platform::ui {
namespace {

TEST(RegisteredMessages, OneNumberPerNameInTheRegisteredRange) {
  const unsigned first = RegisterWindowMessage(u"UWM_TEST_ONE-{0000}");
  EXPECT_GE(first, kFirstRegisteredMessage);
  EXPECT_LE(first, kLastRegisteredMessage);
  EXPECT_EQ(RegisterWindowMessage(u"UWM_TEST_ONE-{0000}"), first);
  EXPECT_NE(RegisterWindowMessage(u"UWM_TEST_ONE-{0001}"), first);
  EXPECT_EQ(RegisterWindowMessage(u""), 0u);
}

TEST(RegisteredMessages, ManyNamesNeverShareANumber) {
  std::set<unsigned> numbers;
  // With 3000 names over 16384 numbers a uniform hash would give about 275 clashing pairs, so this
  // also exercises the step to the next free number.
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "UWM_MANY-" + std::to_string(i);
    numbers.insert(RegisterWindowMessage(std::u16string(name.begin(), name.end())));
  }
  EXPECT_EQ(numbers.size(), 3000u);
  EXPECT_FALSE(numbers.contains(0u));
}

// Two processes that register the same name agree on its number, even when
// one of them registered other names first.
TEST(RegisteredMessages, SameNumberInAnotherProcess) {
  constexpr char16_t kName[] = u"UWM_RESTORE_WINDOW-{F2F91ED6-9F3D-4908-B6F2-8CC3D0CA9548}";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child registers just this name after the fork, while the parent puts fifty others in
    // first.
    const unsigned number = RegisterWindowMessage(kName);
    // _exit ends the child without running the parent's remaining tests or its exit handlers.
    _exit(write(fds[1], &number, sizeof number) == sizeof number ? 0 : 1);
  }
  for (int i = 0; i < 50; ++i) {
    const std::string name = "UWM_OTHER-" + std::to_string(i);
    RegisterWindowMessage(std::u16string(name.begin(), name.end()));
  }
  const unsigned here = RegisterWindowMessage(kName);
  unsigned there = 0;
  ASSERT_EQ(read(fds[0], &there, sizeof there), static_cast<ssize_t>(sizeof there));
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(here, there);
}

}  // namespace
}  // namespace platform::ui
