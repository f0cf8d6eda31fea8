#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::serial {
class Port;

namespace testing {

// What arrives within ten seconds, up to at least `count` bytes: from a
// non-blocking tty descriptor, or from a serial port handle.
std::vector<uint8_t> ReadFromFd(int fd, size_t count);
std::vector<uint8_t> ReadFromPort(Port& port, size_t count);

}  // namespace testing
}  // namespace platform::serial
