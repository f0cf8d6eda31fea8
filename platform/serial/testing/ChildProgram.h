#pragma once

#include <string>
#include <vector>

namespace platform::serial::testing {

// A Debian program a serial test runs beside itself (socat, ser2net), its
// output thrown away; killed and reaped with the object.
class ChildProgram {
 public:
  // `arguments[0]` is the program's full path.
  explicit ChildProgram(const std::vector<std::string>& arguments);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // Still running.
  bool Running();

 private:
  int pid_ = -1;
};

// Two ptys joined by socat, standing for a real serial port (`port_path`)
// and the device on its cable (`device_path`).
class PtyPair {
 public:
  // Under `folder`; `ready()` false when socat did not make both links.
  explicit PtyPair(const std::string& folder);

  bool ready() const { return ready_; }
  const std::string& port_path() const { return port_path_; }
  const std::string& device_path() const { return device_path_; }

 private:
  std::string port_path_;
  std::string device_path_;
  ChildProgram socat_;
  bool ready_ = false;
};

}  // namespace platform::serial::testing
