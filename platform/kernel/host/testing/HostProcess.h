#pragma once

// A kernel host started as its own process for the current machine root,
// with the drivers the test names, for tests and benchmarks of programs
// that reach the kernel across processes.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class HostProcess {
 public:
  using Drivers = std::vector<std::pair<std::string, std::string>>;

  // Starts the host and waits until it serves (false when it does not);
  // `more` are further arguments ("--usb", "4").
  bool Start(const std::string& program, const Drivers& drivers, const Drivers& root_drivers,
             const std::vector<std::string>& more = {});
  // Asks the host to stop (SIGTERM) and gives its exit code (-1 when it did
  // not end in time, -2 when it ended by a signal).
  int Stop();
  // Stop, then Start as before: a restart of the machine. True when the
  // host had stopped with a clean ledger and serves again.
  bool Restart();
  // SIGKILL: the host dies with everything it held.
  void Kill();
  bool running() const { return pid_ > 0; }

  ~HostProcess();

 private:
  // Starts the program with arguments_ and waits until it serves.
  bool Run();
  int Wait();

  // The program and its arguments, as Start was given them.
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
};

}  // namespace velmora::test
