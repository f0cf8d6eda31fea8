#pragma once

#include <cstddef>
#include <cstdint>

// What this process holds now, for tests and benchmarks that show a bound
// on what a peer may cost it as the growth of the process.
namespace velmora::test {

// The bytes its heap holds in use. Under AddressSanitizer it leaves out the
// freed blocks the sanitizer keeps back, which the resident size counts.
int64_t LiveHeapBytes();
// Its threads.
size_t ThreadCount();
// Its resident set, in KiB; 0 when it cannot be read.
size_t ResidentKiB();

}  // namespace velmora::test
