/*
 * Reads this process's thread count and resident memory from Linux's /proc, afresh on every call.
 */
#include "common/PeerLink/testing/ProcessFigures.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvo::PeerLink::Testing {

size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoul skips the padding and stops at the unit: "VmRSS:     5124 kB" gives 5124.
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::stoul(line.substr(6)));
  }
  return 0;
}

}  // namespace tarvo::PeerLink::Testing
