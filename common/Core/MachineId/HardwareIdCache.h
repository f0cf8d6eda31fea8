#pragma once

#include <string>

namespace tarvo::Core::Tools {

// The machine's hardware id with every component, computed at the first call
// and kept for the life of the process. Callers that arrive while the first
// computation runs wait for it and get the same text. An id that comes out
// empty is computed again at the next call. Any thread.
std::string GetHardwareId();

}  // namespace tarvo::Core::Tools
