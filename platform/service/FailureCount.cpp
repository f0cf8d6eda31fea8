/*
 * Keeps each service's failure count and the start of its period as two numbers in a small text
 * file, rewritten at each failure.
 */
#include "platform/service/FailureCount.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/service/ServiceManager.h"

namespace platform::service {
namespace {

std::string CountFilePath(const std::u16string& name) { return ServiceFilePath(name, ".failures"); }

}  // namespace

// Wall-clock time, so that a period outlives a restart of the host as the
// machine root does.
uint32_t CountFailure(const std::u16string& name, uint32_t reset_period_seconds) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  uint32_t count = 0;
  int64_t period_began_ms = 0;
  std::ifstream(CountFilePath(name)) >> count >> period_began_ms;
  // Widened first, as a 32-bit product would overflow.
  const int64_t period_ms = static_cast<int64_t>(reset_period_seconds) * 1000;
  // A missing file leaves the count at 0, and a clock set back also begins anew. With a period of
  // 60 seconds, a failure after 59999 ms still counts on; one after 60000 ms is number 1.
  if (count == 0 || now_ms < period_began_ms || now_ms - period_began_ms >= period_ms) {
    count = 0;
    period_began_ms = now_ms;
  }
  ++count;
  std::ofstream(CountFilePath(name), std::ios::trunc) << count << ' ' << period_began_ms << '\n';
  return count;
}

void ForgetFailures(const std::u16string& name) { unlink(CountFilePath(name).c_str()); }

}  // namespace platform::service
