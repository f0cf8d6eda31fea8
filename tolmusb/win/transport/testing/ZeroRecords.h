#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::USB::Testing {

// A request record whose header announces `data_length` bytes of data,
// followed by `zeros` zero bytes, as a zlib stream: an honest record when
// the two agree, a bomb when the zeros run far past the announcement.
std::vector<uint8_t> DeflatedZeroRecord(uint32_t data_length, size_t zeros);

}  // namespace tarvo::USB::Testing
