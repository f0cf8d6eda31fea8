#pragma once

#include <cstdint>

namespace velmora::test {

// The bytes this process's heap holds in use: for tests that show a memory
// bound as the growth of the process. Under AddressSanitizer it leaves out
// the freed blocks the sanitizer keeps back, which the resident size would
// count.
int64_t LiveHeapBytes();

}  // namespace velmora::test
