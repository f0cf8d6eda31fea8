/*
 * Maps the file names a simulated machine's programs use onto paths of this host. The root comes
 * from the environment, and the other host paths are built on it by joining strings, without
 * touching the disk. A Windows path goes through one prefix matcher, which both the checker and
 * the translator share, so they agree on what counts as the Windows folder.
 */
#include "platform/machine/MachineRoot.h"

#include <cstdlib>

#include "platform/text/Unicode.h"

namespace platform {

std::string MachineRoot() {
  if (const char* root = std::getenv(kMachineRootVariable); root && *root) {
    return root;
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/velmora/machine";
}

std::string MachinePath(const std::string& relative) {
  return MachineRoot() + "/" + relative;
}

std::string DevicePath(const std::string& device_name) {
  return MachinePath("dev/" + device_name);
}

bool IsDeviceName(const std::string& device_name) {
  return !device_name.empty() && device_name.size() <= 255 && device_name.find('/') == std::string::npos &&
         device_name.find('\0') == std::string::npos && device_name != "." && device_name != "..";
}

namespace {

bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (fold(text[i]) != fold(prefix[i])) return false;
  }
  return true;
}

// The rest of `path` after a prefix naming the Windows folder and its
// separator; none when no such prefix starts it.
std::optional<std::u16string_view> AfterWindowsPrefix(std::u16string_view path) {
  for (std::u16string_view prefix : {std::u16string_view(kWindowsFolder), std::u16string_view(u"\\SystemRoot"),
                                     std::u16string_view(u"%SystemRoot%")}) {
    // A separator must follow the prefix, so C:\Windowsx\x.sys does not match, and neither does
    // C:\Windows alone.
    if (StartsWithIgnoringCase(path, prefix) && path.size() > prefix.size() &&
        (path[prefix.size()] == u'\\' || path[prefix.size()] == u'/')) {
      return path.substr(prefix.size() + 1);
    }
  }
  return std::nullopt;
}

bool IsAbsolute(std::u16string_view path) {
  return !path.empty() && (path[0] == u'\\' || path[0] == u'/' || path.find(u':') != std::u16string_view::npos);
}

}  // namespace

// Splits the rest at either separator and rejoins it with backslashes. An empty, "." or ".." part
// refuses the whole path instead of being resolved, so an empty path gives none.
std::optional<std::u16string> BelowWindowsFolder(std::u16string_view path) {
  std::optional<std::u16string_view> rest = AfterWindowsPrefix(path);
  if (!rest && IsAbsolute(path)) return std::nullopt;
  std::u16string_view inside = rest ? *rest : path;
  std::u16string result;
  size_t start = 0;
  // The bound includes the end so that a trailing separator yields an empty last part and is
  // refused: "INF\" has size 4, and start reaches 4.
  while (start <= inside.size()) {
    size_t end = inside.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = inside.size();
    std::u16string_view part = inside.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return std::nullopt;
    if (!result.empty()) result += u'\\';
    result += part;
    start = end + 1;
  }
  return result;
}

std::string LocalPath(std::u16string_view path) {
  std::string local;
  if (AfterWindowsPrefix(path)) {
    std::optional<std::u16string> inside = BelowWindowsFolder(path);
    // A refused rest is dropped, leaving the Windows folder itself.
    local = MachineRoot() + "/Windows/" + (inside ? text::Utf16ToUtf8(*inside) : std::string());
  } else {
    local = text::Utf16ToUtf8(path);
  }
  for (char& c : local) c = c == '\\' ? '/' : c;
  return local;
}

}  // namespace platform
