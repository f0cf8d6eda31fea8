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

ChildProgram::ChildProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes, or keeps its peers until it exits, leaves none
    // running behind it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

ChildProgram::~ChildProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool ChildProgram::Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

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
