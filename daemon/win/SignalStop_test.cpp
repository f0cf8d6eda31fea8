#include "daemon/win/SignalStop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Runs a console-mode main loop with its signal stop in a child process
// (one thread at the start, as the program has) and sends it SIGTERM. The
// child's exit code; 3 when its main loop ended, -1 when it did not exit.
int StopChild(const std::function<void()>& stop) {
  const pid_t child = fork();
  if (child == 0) {
    SignalStop signal_stop(stop, 300ms);
    Core::WorkLoop::Main()->Post([] { kill(getpid(), SIGTERM); });
    Core::WorkLoop::RunMain();
    _exit(signal_stop.received() == SIGTERM ? 3 : 4);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SignalStopTest, TheStopEndsTheMainLoopOrTheBoundEndsTheProcess) {
  EXPECT_EQ(StopChild([] {}), 3) << "a stop that returns lets the main loop end";
  // A stop that hangs (here for far longer than the bound) must not keep
  // the process alive: it ends with 0 once the bound has passed.
  EXPECT_EQ(StopChild([] { Core::Semaphore().TimedWait(30000); }), 0);
}

}  // namespace
}  // namespace tarvo
