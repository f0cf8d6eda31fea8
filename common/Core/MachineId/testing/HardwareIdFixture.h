#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/ScopedMachineRoot.h"

namespace tarvo::hardware::testing {

// A simulated machine's hardware, written as the files Linux would show
// (proc, sys, run) plus the "kernel" folder, under a fresh temporary machine
// root. VELMORA_MACHINE points at that root while the object lives.
class FixtureMachine {
 public:
  FixtureMachine();
  FixtureMachine(const FixtureMachine&) = delete;
  FixtureMachine& operator=(const FixtureMachine&) = delete;

  // The fixture folder ("<machine root>/hardware").
  const std::string& folder() const { return folder_; }

  // `path` is a system path ("/sys/block/sda/size").
  void Write(const std::string& path, const std::string& content);
  void WriteBytes(const std::string& path, const std::vector<uint8_t>& content);
  // A relative link at `path` to the system path `target`, as sysfs has.
  void Link(const std::string& path, const std::string& target);
  void Remove(const std::string& path);

  // A block device at `device_path` with its sysfs entries and links.
  void AddBlockDevice(const std::string& device_path, const std::string& major_minor, uint64_t sectors);
  // The mount of "/" on `major_minor`.
  void MountRoot(const std::string& major_minor);
  // A network interface; an empty `device_path` makes a virtual one.
  void AddInterface(const std::string& name, const std::string& address, const std::string& device_path,
                    int type = 1);
  // A device folder on the bus `subsystem`.
  void AddDevice(const std::string& device_path, const std::string& subsystem);

 private:
  velmora::test::ScopedMachineRoot machine_;
  std::string folder_;
};

}  // namespace tarvo::hardware::testing
