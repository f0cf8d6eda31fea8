/*
 * Derives the system drive from a folder path: "d:\windows" gives D, while a path that starts with
 * a backslash gives C.
 */
#include "platform/hardware/HardwareSource.h"

namespace platform::hardware {

char16_t SystemDriveLetter(const std::optional<std::u16string>& windows_folder) {
  if (!windows_folder || windows_folder->empty()) {
    return u'C';
  }
  char16_t letter = (*windows_folder)[0];
  if (letter >= u'a' && letter <= u'z') {
    letter = static_cast<char16_t>(letter - u'a' + u'A');
  }
  return letter >= u'A' && letter <= u'Z' ? letter : u'C';
}

}  // namespace platform::hardware
