/*
 * Passes thread names on to the platform layer, reads the clocks in milliseconds and derives a
 * pseudo-random number from the wall clock.
 */
#include <chrono>
#include <thread>

#include "common/Core/Tools.h"
#include "platform/thread/ThreadName.h"

namespace tarvo::Core::Tools {

void SetThreadName(const std::string& name) { platform::thread::SetThreadName(name); }

std::string GetThreadName() { return platform::thread::GetThreadName(); }

uint64_t SystemClockNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t SteadyClockNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  // The deadline is on the monotonic clock, so setting the wall clock neither stretches nor cuts
  // the sleep.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

int Random() {
  const uint64_t now = SystemClockNow();
  const uint32_t second = (now / 1000) % 60;
  const uint32_t millisecond = now % 1000;
  // The run time's generator, seeded anew at every call.
  uint32_t state = second * millisecond;
  // Unsigned arithmetic wraps at 32 bits. With a seed of 0 the state is 2531011, and the result
  // 38.
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7FFF);
}

}  // namespace tarvo::Core::Tools
