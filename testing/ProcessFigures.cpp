/*
 * Reads the process's own figures from the allocator and from /proc, afresh at each call.
 */
#include "testing/ProcessFigures.h"

#include <malloc.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own interface; GCC ships the library without its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velmora::test {

int64_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks that malloc maps on their own are counted in hblkhd, not in uordblks, so both are
  // needed.
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

size_t ThreadCount() {
  // The kernel keeps one entry per thread in this folder.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // From "VmRSS:   5120 kB" the label's six characters are cut; stoul skips the blanks and stops
    // at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::stoul(line.substr(6)));
  }
  return 0;
}

}  // namespace velmora::test
