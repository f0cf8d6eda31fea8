#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::hardware {

// Reads the files of /proc, /sys and /run under one root folder: "/" on the
// host, the fixture folder in tests. Paths are absolute system paths
// ("/sys/block"); links inside the root resolve inside it.
class LinuxFiles {
 public:
  // Far above any file read here (the SMBIOS table is under 64 KB on any
  // machine that the identity can use).
  static constexpr size_t kMaxFileSize = 1 << 20;

  explicit LinuxFiles(std::string root);

  // The file, at most kMaxFileSize bytes of it; std::nullopt when it cannot
  // be read, with the reason (errno) in `error` when one is given.
  std::optional<std::string> Read(const std::string& path, int* error = nullptr) const;
  // The file without surrounding white space.
  std::optional<std::string> ReadTrimmed(const std::string& path) const;
  std::optional<uint64_t> ReadNumber(const std::string& path, int base = 10) const;
  bool Exists(const std::string& path) const;
  // Names in a folder, sorted; empty when it cannot be listed.
  std::vector<std::string> List(const std::string& path) const;
  // The path with every link resolved, as a system path; std::nullopt when
  // something along it is missing.
  std::optional<std::string> Resolve(const std::string& path) const;
  // The folder named by a sysfs "subsystem" link ("pci", "virtio").
  std::string SubsystemOf(const std::string& device_path) const;

  // udev's database record of a block device: its "E:" properties.
  std::map<std::string, std::string> UdevProperties(const std::string& major_minor) const;

  const std::string& root() const { return root_; }

 private:
  std::string Full(const std::string& path) const;

  std::string root_;
};

std::string Trim(const std::string& text);
// "0-3,6" -> {0, 1, 2, 3, 6}.
std::vector<unsigned> ParseCpuList(const std::string& text);
// Undoes udev's "\x20" escapes.
std::string UdevUnescape(const std::string& text);

}  // namespace platform::hardware
