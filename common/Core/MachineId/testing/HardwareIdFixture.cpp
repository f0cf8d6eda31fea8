/*
 * Writes a simulated machine as ordinary files and links under a temporary folder, where the
 * hardware readers can find them. Text goes through the byte writer, and the disk, interface and
 * device helpers combine such writes with relative links. System paths begin with a slash and are
 * appended as strings, because joining them as filesystem paths would discard the folder.
 */
#include "common/Core/MachineId/testing/HardwareIdFixture.h"

#include <filesystem>
#include <fstream>

namespace tarvo::hardware::testing {

namespace fs = std::filesystem;

// The folder is derived from machine_, which must therefore stay declared before folder_.
FixtureMachine::FixtureMachine() : folder_(machine_.path() + "/hardware") {
  fs::create_directories(folder_ + "/kernel");
}

void FixtureMachine::Write(const std::string& path, const std::string& content) {
  WriteBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
}

void FixtureMachine::WriteBytes(const std::string& path, const std::vector<uint8_t>& content) {
  fs::path full = folder_ + path;
  fs::create_directories(full.parent_path());
  std::ofstream file(full, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A missing target is created as a folder. A second link at the same path throws.
void FixtureMachine::Link(const std::string& path, const std::string& target) {
  fs::path full = folder_ + path;
  fs::create_directories(full.parent_path());
  fs::create_directories(folder_ + target);
  fs::create_symlink(fs::relative(folder_ + target, full.parent_path()), full);
}

void FixtureMachine::Remove(const std::string& path) {
  fs::remove_all(folder_ + path);
}

void FixtureMachine::AddBlockDevice(const std::string& device_path, const std::string& major_minor, uint64_t sectors) {
  std::string name = fs::path(device_path).filename().string();
  Write(device_path + "/dev", major_minor + "\n");
  Write(device_path + "/size", std::to_string(sectors) + "\n");
  Link("/sys/dev/block/" + major_minor, device_path);
  Link("/sys/class/block/" + name, device_path);
  // A partition's parent is its disk, so partitions get no entry here.
  if (fs::path(device_path).parent_path().filename() == "block") {
    Link("/sys/block/" + name, device_path);
  }
}

void FixtureMachine::MountRoot(const std::string& major_minor) {
  // The source /dev/root matches no device made here, which leaves the number to identify the
  // volume.
  Write("/proc/self/mountinfo",
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 " + major_minor + " / / rw,relatime - ext4 /dev/root rw\n");
}

void FixtureMachine::AddInterface(const std::string& name, const std::string& address, const std::string& device_path,
                                  int type) {
  std::string folder = device_path.empty() ? "/sys/devices/virtual/net/" + name : device_path + "/net/" + name;
  Write(folder + "/type", std::to_string(type) + "\n");
  Write(folder + "/address", address + "\n");
  // An address of 17 characters gives (17 + 1) / 3 = 6 bytes.
  Write(folder + "/addr_len", std::to_string((address.size() + 1) / 3) + "\n");
  if (!device_path.empty()) {
    Link(folder + "/device", device_path);
  }
  Link("/sys/class/net/" + name, folder);
}

void FixtureMachine::AddDevice(const std::string& device_path, const std::string& subsystem) {
  Link(device_path + "/subsystem", "/sys/bus/" + subsystem);
}

}  // namespace tarvo::hardware::testing
