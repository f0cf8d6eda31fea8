/*
 * Runs a program in a forked child with its output and errors sent into one pipe, and collects
 * what arrives in output_. Reading happens just inside WaitForOutput and Wait, through ReadSome. A
 * positive pid_ means a child not yet reaped, which is what Signal, Wait and the destructor go by.
 */
#include "daemon/win/testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvo::Testing {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int fds[2];
  // Close-on-exec drops both pipe ends in the program, while the dup2 copies stay open as its
  // output and error.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // The test may block signals for its own threads; the program starts
    // with none blocked, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // With the write end still open here, the end of the output would never be seen.
  close(fds[1]);
  output_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
}

bool ChildProcess::ReadSome(int milliseconds) {
  pollfd entry{output_fd_, POLLIN, 0};
  // A timeout also gives true: the result means "not ended", not "something was read".
  if (poll(&entry, 1, milliseconds) <= 0) return true;
  char buffer[4096];
  const ssize_t length = read(output_fd_, buffer, sizeof buffer);
  if (length <= 0) return false;
  output_.append(buffer, static_cast<size_t>(length));
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  for (const auto deadline = Clock::now() + limit; output_.find(text) == std::string::npos;) {
    if (Clock::now() >= deadline || !ReadSome(50)) return output_.find(text) != std::string::npos;
  }
  return true;
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Keeps the destructor and Signal from signalling a process id that the system may have
      // reused.
      pid_ = -1;
      // Collects what is left in the pipe, up to 4096 bytes a pass. The extra poll ends the loop
      // when nothing is waiting, since ReadSome gives true then too.
      while (ReadSome(0) && output_fd_ >= 0) {
        pollfd entry{output_fd_, POLLIN, 0};
        if (poll(&entry, 1, 0) <= 0) break;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reading while waiting keeps a program with much output from blocking on a full pipe and
    // never exiting.
    ReadSome(20);
  }
  return -1;
}

}  // namespace tarvo::Testing
