#pragma once

#include <cstdint>

// A tty's speed as a number of bits per second, through the kernel's
// termios2 (BOTHER): termios names constants for some speeds only, and a
// serial handle takes others (250000 for 3D printers, 14400, 128000). A file
// of its own: the kernel's termios header clashes with the C library's.
namespace platform::serial::any_speed {

// 0 when the tty refuses.
uint32_t Get(int fd);
// Both directions; false when the tty refuses.
bool Set(int fd, uint32_t baud);

}  // namespace platform::serial::any_speed
