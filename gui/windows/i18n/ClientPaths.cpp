/*
 * Builds paths by joining UTF-16 strings, starting from the folder that holds the running
 * executable. Only GetExecutableFolder asks the system; the other functions work on the strings
 * alone and do not check that a path exists.
 */
#include "gui/windows/i18n/ClientPaths.h"

#include <unistd.h>

#include "platform/text/Unicode.h"

namespace {
constexpr size_t kProgramNameCapacity = 1024;
}

bool GetExecutableFolder(std::u16string& folder) {
  // Three bytes for each UTF-16 unit, the most UTF-8 needs for one. readlink adds no terminating
  // zero, so the length it returns marks the end.
  char name[kProgramNameCapacity * 3];
  const ssize_t length = readlink("/proc/self/exe", name, sizeof(name) - 1);
  if (length <= 0) return false;
  std::u16string path = platform::text::Utf8ToUtf16(std::string_view(name, static_cast<size_t>(length)));
  if (path.size() >= kProgramNameCapacity) path.resize(kProgramNameCapacity - 1);
  const size_t last = path.rfind(kPathSeparator);
  if (last == std::u16string::npos) return false;
  // The root folder keeps its separator, as the shell's own removal does.
  folder = path.substr(0, last == 0 ? 1 : last);
  return true;
}

std::u16string JoinPath(const std::u16string& base, const std::u16string& relative) {
  if (base.empty()) return relative;
  if (relative.empty()) return base;
  std::u16string joined = base;
  if (joined.back() != kPathSeparator) joined += kPathSeparator;
  // Drops one leading separator, as joined already ends in one: "/opt/" and "/lang" give
  // "/opt/lang".
  joined += relative.front() == kPathSeparator ? relative.substr(1) : relative;
  return joined;
}

std::u16string MakePathRelativeToExecutable(const std::u16string& relative) {
  std::u16string folder;
  return GetExecutableFolder(folder) ? JoinPath(folder, relative) : relative;
}

std::u16string BuildFilePath(const std::u16string& folder, const std::u16string& name,
                             const std::u16string& extension) {
  if (folder.empty()) return name + extension;
  return folder + kPathSeparator + name + extension;
}
