#pragma once

#include <cstdint>
#include <vector>

namespace tarvo::JSON::Testing {

// The zlib stream of `plain` at the default level, as a peer compresses a
// body; fails the test when zlib refuses.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& plain);

}  // namespace tarvo::JSON::Testing
