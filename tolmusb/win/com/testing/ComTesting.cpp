#include "tolmusb/win/com/testing/ComTesting.h"

#include <unistd.h>

namespace tarvo::COM::Testing {

OpenTiming QuickTiming() {
  OpenTiming timing;
  timing.attempts = 3;
  timing.pause_ms = 10;
  timing.stop_wait_ms = 0;
  timing.control_pause_ms = 0;
  timing.first_control_attempts = 1;
  timing.add_wait_ms = 0;
  timing.companion_attempts = 3;
  timing.companion_pause_ms = 10;
  return timing;
}

ComConnection::Options FastOptions() {
  ComConnection::Options options;
  options.timing = QuickTiming();
  return options;
}

std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes(256);
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<uint8_t>(at);
  return bytes;
}

std::u16string UniquePortName(const char16_t* base) {
  std::u16string name = base;
  for (char digit : std::to_string(getpid())) name += static_cast<char16_t>(digit);
  return name;
}

}  // namespace tarvo::COM::Testing
