#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::serial::testing {

// A Debian program a serial test runs beside itself (socat, ser2net, a
// pyserial script), its output thrown away or kept in a file; killed and
// reaped with the object.
class ChildProgram {
 public:
  // `arguments[0]` is the program's full path; its standard output and
  // error go to `output_path` when one is given.
  explicit ChildProgram(const std::vector<std::string>& arguments, const std::string& output_path = "");
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // Still running.
  bool Running();
  // Its exit status once it has ended within `limit` (reaped), else none;
  // -1 when a signal ended it.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // Ends it now (SIGTERM) and reaps it.
  void Stop();

 private:
  // Reaps the program when it has ended.
  void Reap();

  int pid_ = -1;
  std::optional<int> exit_status_;
};

// Whether `program` runs and ends with status 0 within ten seconds: for a
// test to skip, with a reason, where a program or module is missing.
bool RunsCleanly(const std::vector<std::string>& arguments);

// Two ptys joined by socat, standing for a real serial port (`port_path`)
// and the device on its cable (`device_path`).
class PtyPair {
 public:
  // Under `folder`; `ready()` false when socat did not make both links.
  explicit PtyPair(const std::string& folder);

  bool ready() const { return ready_; }
  const std::string& port_path() const { return port_path_; }
  const std::string& device_path() const { return device_path_; }
  // The cable pulled out: socat ends, and a program that has the port
  // open sees its tty hang up, as when a USB serial adapter goes.
  void Unplug() { socat_.Stop(); }

 private:
  std::string port_path_;
  std::string device_path_;
  ChildProgram socat_;
  bool ready_ = false;
};

}  // namespace platform::serial::testing
