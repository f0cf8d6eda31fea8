/*
 * Runs a kernel host as a child process for tests. Start builds the command line and keeps it, so
 * that Restart can run the same one again after a stop. pid_ ties the methods together: Run sets
 * it, and Wait resets it to -1 once the child is reaped.
 */
#include "platform/kernel/host/testing/HostProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/machine/MachineRoot.h"
#include "platform/win32/HostProtocol.h"
#include "testing/WaitUntil.h"

namespace velmora::test {

bool HostProcess::Start(const std::string& program, const Drivers& drivers,
                        const Drivers& root_drivers, const std::vector<std::string>& more) {
  arguments_ = {program, "--machine", platform::MachineRoot()};
  for (const auto& [service, image] : drivers) {
    arguments_.insert(arguments_.end(), {"--driver", service + "=" + image});
  }
  for (const auto& [service, image] : root_drivers) {
    arguments_.insert(arguments_.end(), {"--root-driver", service + "=" + image});
  }
  arguments_.insert(arguments_.end(), more.begin(), more.end());
  return Run();
}

bool HostProcess::Run() {
  const std::string socket = platform::win32::host::SocketPath();
  // A socket file left by an earlier host would end the wait below before the new host listens.
  unlink(socket.c_str());
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (std::string& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied from
    // the test.
    _exit(127);
  }
  if (pid_ < 0) return false;
  return WaitUntil(
      [&] {
        struct stat info {};
        return stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
      },
      std::chrono::seconds(30));
}

int HostProcess::Wait() {
  // The host's end, waited for on a descriptor of the process.
  int process = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (process < 0) return -1;
  pollfd entry{process, POLLIN, 0};
  // The descriptor turns readable when the process ends, which gives waitpid a 30-second limit; on
  // a timeout pid_ is kept, so Kill can still follow.
  bool ended = poll(&entry, 1, 30000) == 1;
  close(process);
  int status = 0;
  if (!ended || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  // -2 means a signal ended the host, -1 above that no end was collected.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

int HostProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait();
}

// A host that exits with a non-zero code is not started again.
bool HostProcess::Restart() { return Stop() == 0 && Run(); }

void HostProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

HostProcess::~HostProcess() { Kill(); }

}  // namespace velmora::test
