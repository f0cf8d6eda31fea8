#include "platform/device/DeviceOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine/MachineRoot.h"

namespace platform::device {

bool CanOpenDevice(const std::string& dos_name) {
  const std::string prefix = "\\\\.\\";
  const std::string name = dos_name.compare(0, prefix.size(), prefix) == 0 ? dos_name.substr(prefix.size()) : dos_name;
  if (!IsDeviceName(name)) return false;
  const std::string path = DevicePath(name);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  // A control device published by the kernel host is a socket; anything
  // else (a tty of a serial port) must open.
  if (S_ISSOCK(info.st_mode)) return true;
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace platform::device
