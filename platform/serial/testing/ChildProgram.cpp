/*
 * Runs helper programs for the serial tests and records how they end. A filled exit_status_ means
 * the process has been reaped; from then on its pid is left alone, as the system may give it to
 * another process. Running and WaitForExit poll through Reap, while Stop signals and then blocks
 * until the program has gone. PtyPair keeps a socat running this way and waits for its two links.
 */
#include "platform/serial/testing/ChildProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "testing/WaitUntil.h"

namespace platform::serial::testing {

ChildProgram::ChildProgram(const std::vector<std::string>& arguments, const std::string& output_path) {
  std::vector<char*> argv;
  // The pointers borrow the strings of `arguments`, which live until execv has copied them.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes, or keeps its peers until it exits, leaves none
    // running behind it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    const int output =
        output_path.empty() ? null : open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(null, 0);
    // The copies dup2 makes lack the close-on-exec flag, so they survive execv.
    dup2(output, 1);
    dup2(output, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output inherited
    // from the test.
    _exit(127);
  }
}

ChildProgram::~ChildProgram() { Stop(); }

void ChildProgram::Stop() {
  if (pid_ <= 0 || exit_status_) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProgram::Reap() {
  int status = 0;
  if (pid_ <= 0 || exit_status_ || waitpid(pid_, &status, WNOHANG) != pid_) return;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProgram::Running() {
  Reap();
  return pid_ > 0 && !exit_status_;
}

std::optional<int> ChildProgram::WaitForExit(std::chrono::milliseconds limit) {
  velmora::test::WaitUntil([&] { return !Running(); }, limit);
  return exit_status_;
}

bool RunsCleanly(const std::vector<std::string>& arguments) {
  ChildProgram program(arguments);
  // A program still running at the limit gives an empty optional, which does not equal 0.
  return program.WaitForExit(std::chrono::seconds(10)) == 0;
}

PtyPair::PtyPair(const std::string& folder)
    : port_path_(folder + "/port"),
      device_path_(folder + "/device"),
      socat_({"/usr/bin/socat", "pty,raw,echo=0,link=" + port_path_, "pty,raw,echo=0,link=" + device_path_}) {
  struct stat info {};
  ready_ = socat_.started() && velmora::test::WaitUntil(
                                   [&] {
                                     return stat(port_path_.c_str(), &info) == 0 &&
                                            stat(device_path_.c_str(), &info) == 0;
                                   },
                                   std::chrono::seconds(10));
}

}  // namespace platform::serial::testing
