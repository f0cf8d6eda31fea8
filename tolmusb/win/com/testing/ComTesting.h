#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolmusb/win/com/ComConnection.h"
#include "tolmusb/win/com/ServerComTranslator.h"

// Helpers of the serial tests and benchmarks.
namespace tarvo::COM::Testing {

// Open attempts without the product's pauses.
OpenTiming QuickTiming();
// Connection options with those open attempts.
ComConnection::Options FastOptions();
// The bytes 0 to 255 in order.
std::vector<uint8_t> AllByteValues();
// `base` followed by the process id: port names that tests running side by
// side do not share.
std::u16string UniquePortName(const char16_t* base);

}  // namespace tarvo::COM::Testing
