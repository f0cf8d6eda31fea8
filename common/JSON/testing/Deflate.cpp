/*
 * Compresses a test body with zlib in one call, into a buffer sized for the worst case.
 */
#include "common/JSON/testing/Deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tarvo::JSON::Testing {

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& plain) {
  uLongf length = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> compressed(length);
  EXPECT_EQ(compress(compressed.data(), &length, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
  // compress has replaced the bound in length with the size actually written.
  compressed.resize(length);
  return compressed;
}

}  // namespace tarvo::JSON::Testing
