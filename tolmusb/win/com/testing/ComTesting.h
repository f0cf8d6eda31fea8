#pragma once

#include <string>

#include "tolmusb/win/com/ServerComTranslator.h"

// Helpers of the serial tests and benchmarks.
namespace tarvo::COM::Testing {

// Open attempts without the product's pauses.
OpenTiming QuickTiming();
// `base` followed by the process id: port names that tests running side by
// side do not share.
std::u16string UniquePortName(const char16_t* base);

}  // namespace tarvo::COM::Testing
