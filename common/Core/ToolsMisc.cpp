#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/Core/Tools.h"
#include "platform/crt/Errno.h"
#include "platform/machine/MachineRoot.h"

namespace tarvo::Core::Tools {

std::string ErrnoToString(int crt_errno) {
  const char* text = platform::crt::ErrnoText(crt_errno);
  return text ? text : std::string();
}

const std::string& GetNameCharset() {
  static const std::string charset = [] {
    std::string letters;
    for (char c = 'a'; c <= 'z'; ++c) letters += c;
    for (char c = 'A'; c <= 'Z'; ++c) letters += c;
    for (char c = '0'; c <= '9'; ++c) letters += c;
    return letters + "_";
  }();
  return charset;
}

int ValidateName(const std::string& name) {
  constexpr size_t kMaxNameLength = 80;
  if (name.empty()) return kNameEmpty;
  if (name.size() > kMaxNameLength) return kNameTooLong;
  if (name.find_first_not_of(GetNameCharset()) != std::string::npos) return kNameBadCharacter;
  return kNameValid;
}

// A device is held when it refuses to open for us (a tty set exclusive by
// its holder, or no access) or when its holder has locked it; only then is
// it busy. A device that does not exist is not busy.
bool IsDeviceBusy(const std::string& device_name) {
  const int fd = open(platform::DevicePath(device_name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EBUSY;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

std::string DefaultCompressionName() { return "lz4"; }

}  // namespace tarvo::Core::Tools
