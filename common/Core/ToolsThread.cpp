#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/Core/Tools.h"

namespace tarvo::Core::Tools {
namespace {

// Linux keeps only 15 characters of a thread's name, so the full name for
// log lines is kept here.
constexpr size_t kThreadNameSize = 128;
thread_local char thread_name[kThreadNameSize];

}  // namespace

void SetThreadName(const std::string& name) {
  assert(!name.empty() && "len > 0");
  std::memset(thread_name, 0, sizeof thread_name);
  std::memcpy(thread_name, name.data(), std::min(name.size(), kThreadNameSize - 1));
}

std::string GetThreadName() {
  if (thread_name[0] == '\0') {
    std::snprintf(thread_name, sizeof thread_name, "0x%x",
                  static_cast<unsigned>(syscall(SYS_gettid)));
  }
  return thread_name;
}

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
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

int Random() {
  const uint64_t now = SystemClockNow();
  const uint32_t second = (now / 1000) % 60;
  const uint32_t millisecond = now % 1000;
  // The run time's generator, seeded anew at every call.
  uint32_t state = second * millisecond;
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7FFF);
}

}  // namespace tarvo::Core::Tools
