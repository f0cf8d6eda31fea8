#pragma once

// The TLS transport alone, the baseline of what travels over it: bytes per
// second of whole records sent synchronously on one end and read in a chain
// on the other.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Net/SSLContext.h"

namespace velmora::bench {

// `count` copies of `record` over a fresh loopback pair; 0 when the pair did
// not come up.
double RawTransportRate(const tarvo::SSL::ContextPtr& context, const std::vector<uint8_t>& record, size_t count);

}  // namespace velmora::bench
