#include "bench/rounds/BusyLoops.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace velmora::bench {

BusyLoops::BusyLoops(int count) {
  const int loops = count > 0 ? count : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const pid_t parent = getpid();
  for (int index = 0; index < loops; ++index) {
    const pid_t child = fork();
    if (child == 0) {
      // A benchmark that dies takes its loops with it, even one killed
      // before it could end them.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      // Only a loop after fork: the parent's other threads may hold locks
      // this copy of the process would never see released.
      for (;;) asm volatile("");
    }
    if (child > 0) loops_.push_back(child);
  }
}

BusyLoops::~BusyLoops() {
  for (const pid_t loop : loops_) kill(loop, SIGKILL);
  for (const pid_t loop : loops_) {
    while (waitpid(loop, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

double LoadAverage() {
  double averages[1] = {0};
  return getloadavg(averages, 1) == 1 ? averages[0] : 0;
}

}  // namespace velmora::bench
