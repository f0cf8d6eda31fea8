/*
 * Puts one root in front of system paths, so the same callers work on the host and on a fixture
 * folder. Read does the file access; ReadTrimmed, ReadNumber and UdevProperties build on its text.
 * Resolve strips the root again, so its result can be passed back to the other methods. What is
 * missing yields an empty result, and the free functions at the end parse the text formats found
 * in such files.
 */
#include "platform/hardware/LinuxFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace platform::hardware {

namespace fs = std::filesystem;

// Normalizes the root so that Full can simply concatenate: "/tmp/x//" becomes "/tmp/x", and "/"
// becomes empty, which Resolve also takes to mean the host.
LinuxFiles::LinuxFiles(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') {
    root_.pop_back();
  }
  if (root_ == "/") {
    root_.clear();
  }
}

std::string LinuxFiles::Full(const std::string& path) const {
  return root_ + path;
}

std::optional<std::string> LinuxFiles::Read(const std::string& path, int* error) const {
  int fd = ::open(Full(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) {
      *error = errno;
    }
    return std::nullopt;
  }
  std::string content;
  char chunk[4096];
  // One read may return less than asked, so only a count of 0 ends the file.
  while (content.size() < kMaxFileSize) {
    ssize_t count = ::read(fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      // errno is saved before close, which could overwrite it.
      if (error) {
        *error = errno;
      }
      ::close(fd);
      return std::nullopt;
    }
    if (count == 0) {
      break;
    }
    // Cuts the last chunk so that the content never exceeds kMaxFileSize.
    content.append(chunk, std::min(static_cast<size_t>(count), kMaxFileSize - content.size()));
  }
  ::close(fd);
  return content;
}

std::optional<std::string> LinuxFiles::ReadTrimmed(const std::string& path) const {
  auto text = Read(path);
  if (!text) {
    return std::nullopt;
  }
  return Trim(*text);
}

std::optional<uint64_t> LinuxFiles::ReadNumber(const std::string& path, int base) const {
  auto text = ReadTrimmed(path);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  uint64_t value = std::strtoull(text->c_str(), &end, base);
  // The whole text must be a number: "12 kB" is refused, while "0x8086" passes with base 16.
  if (end == text->c_str() || *end != '\0') {
    return std::nullopt;
  }
  return value;
}

bool LinuxFiles::Exists(const std::string& path) const {
  std::error_code error;
  return fs::exists(Full(path), error);
}

std::vector<std::string> LinuxFiles::List(const std::string& path) const {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(Full(path), error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> LinuxFiles::Resolve(const std::string& path) const {
  std::error_code error;
  fs::path resolved = fs::canonical(Full(path), error);
  if (error) {
    return std::nullopt;
  }
  std::string text = resolved.string();
  // The slash test matters: with root "/tmp/a", "/tmp/ab/x" has the same prefix but lies outside.
  // The resolved path is compared with root_ as given, so the root must itself be free of links.
  if (!root_.empty()) {
    // A link that leaves the fixture is not followed.
    if (text.compare(0, root_.size(), root_) != 0 || (text.size() > root_.size() && text[root_.size()] != '/')) {
      return std::nullopt;
    }
    text.erase(0, root_.size());
  }
  // Nothing is left when the link leads to the root itself.
  return text.empty() ? "/" : text;
}

std::string LinuxFiles::SubsystemOf(const std::string& device_path) const {
  auto subsystem = Resolve(device_path + "/subsystem");
  // The link's target names the subsystem: "/sys/bus/pci" gives "pci".
  return subsystem ? fs::path(*subsystem).filename().string() : std::string();
}

std::map<std::string, std::string> LinuxFiles::UdevProperties(const std::string& major_minor) const {
  std::map<std::string, std::string> properties;
  auto record = Read("/run/udev/data/b" + major_minor);
  if (!record) {
    return properties;
  }
  std::istringstream lines(*record);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 2, "E:") != 0) {
      continue;
    }
    // Splits at the first equals sign, so "E:KEY=a=b" stores "a=b" under "KEY".
    auto equals = line.find('=', 2);
    if (equals != std::string::npos) {
      properties[line.substr(2, equals - 2)] = line.substr(equals + 1);
    }
  }
  return properties;
}

std::string Trim(const std::string& text) {
  // Takes unsigned char because isspace is undefined for negative values.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), is_space);
  auto end = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  // For blank text the two searches cross, leaving begin after end; the comparison turns that into
  // an empty string.
  return begin < end ? std::string(begin, end) : std::string();
}

std::vector<unsigned> ParseCpuList(const std::string& text) {
  std::vector<unsigned> cpus;
  std::istringstream ranges(Trim(text));
  std::string range;
  while (std::getline(ranges, range, ',')) {
    char* end = nullptr;
    unsigned long first = std::strtoul(range.c_str(), &end, 10);
    if (end == range.c_str()) {
      continue;
    }
    unsigned long last = first;
    if (*end == '-') {
      last = std::strtoul(end + 1, nullptr, 10);
    }
    // The bound of 4096 keeps a huge upper end from filling memory; a reversed range such as "5-3"
    // adds nothing.
    for (unsigned long cpu = first; cpu <= last && cpu < 4096; ++cpu) {
      cpus.push_back(static_cast<unsigned>(cpu));
    }
  }
  return cpus;
}

std::string UdevUnescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      plain.push_back(static_cast<char>(std::strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16)));
      // With the loop's own increment this passes all four characters of the escape.
      i += 3;
    } else {
      plain.push_back(text[i]);
    }
  }
  return plain;
}

}  // namespace platform::hardware
