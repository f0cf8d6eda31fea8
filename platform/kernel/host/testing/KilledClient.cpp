/*
 * Forks a client process, learns through a pipe byte whether it reached the hold, then kills and
 * reaps it in both cases.
 */
#include "platform/kernel/host/testing/KilledClient.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "platform/win32/HostLink.h"

namespace velmora::test {

bool KillClientWhenReady(const std::function<void(const std::function<void()>& hold)>& work) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  pid_t client = fork();
  if (client == 0) {
    platform::win32::InstallKernelLink(std::make_shared<platform::win32::HostLink>());
    work([&] {
      char byte = 'r';
      (void)!write(ready[1], &byte, 1);
      for (;;) pause();
    });
    char byte = 'f';
    (void)!write(ready[1], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  // After a failed fork nobody would write to the pipe, so the read is skipped and the answer is
  // false.
  bool held = client > 0 && read(ready[0], &byte, 1) == 1 && byte == 'r';
  if (client > 0) {
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
  }
  close(ready[0]);
  close(ready[1]);
  return held;
}

}  // namespace velmora::test
