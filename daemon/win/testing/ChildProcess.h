#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvo::Testing {

// A program run by a test with its standard output and error collected, so
// the test can wait for a line, signal the program and take its exit code.
// A program still running when the object goes is killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads output until it holds `text` or `limit` passes; true when it does.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Everything read so far.
  const std::string& output() const { return output_; }
  void Signal(int signal_number);
  // The exit code (0..255), or -1 when it did not exit by itself within
  // `limit` (it is killed then) or died of a signal.
  int Wait(std::chrono::milliseconds limit);

 private:
  // Reads what is there within `milliseconds`; false at the end of output.
  bool ReadSome(int milliseconds);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

}  // namespace tarvo::Testing
