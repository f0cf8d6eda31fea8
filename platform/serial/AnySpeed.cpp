/*
 * Reads and writes a tty's speed as a plain number; Set first fetches the current settings, so the
 * others are written back as they were.
 */
#include "platform/serial/AnySpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform::serial::any_speed {

uint32_t Get(int fd) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
  return settings.c_ospeed;
}

bool Set(int fd, uint32_t baud) {
  termios2 settings{};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  // Leftover bits in either speed field would combine with BOTHER.
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace platform::serial::any_speed
