/*
 * Holds each thread's name in a fixed buffer of its own, so no lock is taken; an empty buffer
 * means not yet named.
 */
#include "platform/thread/ThreadName.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

namespace platform::thread {
namespace {

constexpr size_t kThreadNameSize = 128;
thread_local char thread_name[kThreadNameSize];

}  // namespace

void SetThreadName(const std::string& name) {
  assert(!name.empty() && "len > 0");
  // The zeroed last byte ends a name cut to 127 characters.
  std::memset(thread_name, 0, sizeof thread_name);
  std::memcpy(thread_name, name.data(), std::min(name.size(), kThreadNameSize - 1));
}

std::string GetThreadName() {
  if (thread_name[0] == '\0') {
    std::snprintf(thread_name, sizeof thread_name, "0x%x", static_cast<unsigned>(syscall(SYS_gettid)));
  }
  return thread_name;
}

}  // namespace platform::thread
