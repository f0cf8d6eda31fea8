/*
 * Lists the host's processes and detects a tracer by reading /proc. Both go through one reader of
 * status fields, whose empty result stands for a missing field as well as a file that cannot be
 * opened.
 */
#include "platform/process/Processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::process {
namespace {

// The value of one "Name:\tvalue" line of /proc/<pid>/status, or "".
std::string StatusField(const std::string& pid, const std::string& field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  // The colon makes the match cover the whole field name, not just the start of a longer one.
  const std::string prefix = field + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t start = line.find_first_not_of(" \t", prefix.size());
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

// The file name of the process's executable; the kernel's short name when
// the executable cannot be read (another user's process, a kernel thread).
std::string ExecutableName(const std::string& pid) {
  char target[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string path(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    // Linux appends this mark once the executable's file is unlinked: "/opt/app (deleted)" becomes
    // "app".
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    return path.substr(path.find_last_of('/') + 1);
  }
  return StatusField(pid, "Name");
}

bool IsNumber(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

bool TakeSnapshot(std::vector<ProcessEntry>& processes) {
  processes.clear();
  DIR* folder = opendir("/proc");
  if (!folder) return false;
  while (const dirent* entry = readdir(folder)) {
    if (!IsNumber(entry->d_name)) continue;
    const std::string pid = entry->d_name;
    const std::string parent = StatusField(pid, "PPid");
    // A process without a parent reports "0", which is not empty, so it stays in the list.
    if (parent.empty()) continue;  // gone meanwhile
    processes.push_back({static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10)),
                         static_cast<uint32_t>(std::strtoul(parent.c_str(), nullptr, 10)), ExecutableName(pid)});
  }
  closedir(folder);
  return true;
}

// TracerPid is 0 when nothing traces this process; an unreadable field also parses as 0 and gives
// false.
bool IsDebuggerPresent() { return std::strtoul(StatusField("self", "TracerPid").c_str(), nullptr, 10) != 0; }

}  // namespace platform::process
