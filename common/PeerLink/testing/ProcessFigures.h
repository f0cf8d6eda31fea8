#pragma once

#include <cstddef>

// What this process holds now, for tests and benchmarks that bound what a
// peer may cost a node.
namespace tarvo::PeerLink::Testing {

size_t ThreadCount();
// The resident set, in KiB; 0 when it cannot be read.
size_t ResidentKiB();

}  // namespace tarvo::PeerLink::Testing
