/*
 * Answers version and computer name queries from the machine's registry, with fallbacks where
 * values are absent. Both queries open their key through one helper that tells a missing key,
 * which leads to the fallbacks, from one that cannot be read, which fails the call. The IPv6 query
 * asks the host system instead.
 */
#include "platform/system/SystemInfo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "platform/registry/HiveText.h"
#include "platform/registry/Registry.h"

namespace platform::system {
namespace {

using namespace registry;

constexpr uint32_t kDefaultMajor = 10;
constexpr uint32_t kDefaultMinor = 0;
constexpr uint32_t kDefaultBuild = 19045;
constexpr size_t kNetBiosNameLength = 15;

// The REG_DWORD `name`, or `fallback` when it is missing or of another kind.
uint32_t NumberOr(const Key& key, std::u16string_view name, uint32_t fallback) {
  uint32_t number = 0;
  return key.GetDword(name, number) == ERROR_SUCCESS ? number : fallback;
}

// Opens a key of HKLM; true also when it is missing (`key` then stays closed).
bool OpenIfPresent(std::u16string_view path, Key& key) {
  const Status status = Key::Open(Hive::kLocalMachine, path, KEY_READ, key);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

std::u16string HostComputerName() {
  char host[256] = {};
  // One byte is held back because gethostname may leave a cut name without its NUL.
  if (gethostname(host, sizeof host - 1) != 0 || !*host) return u"LOCALHOST";
  std::string label(host, std::string_view(host).find('.') == std::string_view::npos
                              ? std::string_view(host).size()
                              : std::string_view(host).find('.'));
  // For a host named workstation-number7.lan the label is workstation-number7, cut here to
  // workstation-num and then put in upper case.
  label.resize(std::min(label.size(), kNetBiosNameLength));
  for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return registry::internal::FromUtf8(label);
}

}  // namespace

bool GetVersionEx(OsVersionInfo& info) {
  Key key;
  if (!OpenIfPresent(kCurrentVersionPath, key)) return false;
  // Set before the key is looked at, so that a missing key already gives a complete answer.
  info = OsVersionInfo{kDefaultMajor, kDefaultMinor, kDefaultBuild, {}};
  if (!key.IsOpen()) return true;
  info.major_version = NumberOr(key, u"CurrentMajorVersionNumber", kDefaultMajor);
  info.minor_version = NumberOr(key, u"CurrentMinorVersionNumber", kDefaultMinor);
  std::u16string build;
  if (key.GetString(u"CurrentBuildNumber", build) == ERROR_SUCCESS) {
    const std::string digits = registry::internal::ToUtf8(build);
    char* end = nullptr;
    const unsigned long number = std::strtoul(digits.c_str(), &end, 10);
    // The build counts only when the whole string parses: 19045x leaves the default in place.
    if (!digits.empty() && *end == '\0') info.build_number = static_cast<uint32_t>(number);
  }
  key.GetString(u"CSDVersion", info.service_pack);
  return true;
}

bool GetComputerName(uint32_t capacity, std::u16string& name) {
  Key key;
  if (!OpenIfPresent(kComputerNamePath, key)) return false;
  std::u16string found;
  if (!key.IsOpen() || key.GetString(u"ComputerName", found) != ERROR_SUCCESS || found.empty()) {
    found = HostComputerName();
  }
  // The capacity includes the NUL: a 15-character name needs 16. On failure the caller's string is
  // left untouched.
  if (found.size() + 1 > capacity) return false;
  name = found;
  return true;
}

bool HasIPv6Transport() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace platform::system
