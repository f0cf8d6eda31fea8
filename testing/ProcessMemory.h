#pragma once

#include <cstdint>

namespace velmora::test {

// This process's resident memory in KiB (VmRSS), 0 when it cannot be read:
// for tests that show a bound as the growth of the process.
int64_t ResidentKiB();

}  // namespace velmora::test
