/*
 * Runs an external program as the leader of its own process group and tells when a loopback port
 * accepts connections. The constructor forks and execs; the destructor signals the group, waits
 * and reaps. The leader stays unreaped until the last signal is sent, which keeps the group's
 * number from being reused.
 */
#include "common/Net/connect/testing/Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net::Testing {
namespace {

// True when `pid` ended within `timeout_ms`. It is not reaped, so that its
// number (and its group's) cannot be taken by another process meanwhile.
bool Ended(pid_t pid, int timeout_ms) {
  return velmora::test::WaitUntil(
      [pid] {
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 while the child still runs, but leaves si_pid at
        // zero, hence the comparison.
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      std::chrono::milliseconds(timeout_ms));
}

bool Accepts(int port) {
  const int handle = ConnectLoopback(port);
  if (handle >= 0) ::close(handle);
  return handle >= 0;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& arguments, const std::string& log_path) : log_path_(log_path) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execv(argv[0], argv.data());
    // A failed exec shows only as an early exit with 127, since started() is already true in the
    // parent.
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever of them runs first.
  if (child > 0) setpgid(child, child);
  pid_ = child;
}

Daemon::~Daemon() {
  // After a failed fork pid_ is -1, and -pid_ would be 1, the init process.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  Ended(pid_, 5000);
  // The leader and whatever it forked and left behind.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string Daemon::Log() const { return ReadFile(log_path_); }

bool WaitForListener(int port, int timeout_ms) {
  return velmora::test::WaitUntil([port] { return Accepts(port); }, std::chrono::milliseconds(timeout_ms));
}

bool HasProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace tarvo::Net::Testing
