#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/Net/testing/LoopbackPair.h"  // FreeLoopbackPort

namespace tarvo::Net::Testing {

// A program the test starts itself (never a system service), in a process
// group of its own so that the processes it forks end with it.
class Daemon {
 public:
  // Runs `arguments` (the program's path first) with its output in
  // `log_path`.
  Daemon(const std::vector<std::string>& arguments, const std::string& log_path);
  // Stops the group: SIGTERM, then SIGKILL after a grace period.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool started() const { return pid_ > 0; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// Polls until 127.0.0.1:`port` accepts a connection.
bool WaitForListener(int port, int timeout_ms = 20000);
// True when `path` names an executable file.
bool HasProgram(const std::string& path);

}  // namespace tarvo::Net::Testing
