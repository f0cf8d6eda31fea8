/*
 * Turns the client's start at logon on and off through one value under the current user's Run key.
 * Switching on stores a command line built from the running program's own path, switching off
 * deletes the value, and the query opens the key for reading only. Each call opens its own key, so
 * nothing is remembered between calls.
 */
#include "gui/windows/utils/Autostart.h"

#include <unistd.h>

#include "gui/windows/utils/Registry.h"
#include "platform/text/Unicode.h"

namespace {

constexpr char16_t kRunKey[] = u"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char16_t kRunValue[] = u"Velmora";
constexpr size_t kProgramPathCapacity = 1024;

// Opens the Run key with full access, creating it when absent.
bool OpenRunKey(CRegistry& key) {
  key.Create(kRunKey, 0, platform::registry::KEY_ALL_ACCESS);
  return key.IsOpen() || key.WasCreated();
}

}  // namespace

std::u16string GetProgramPath() {
  // readlink writes no terminating zero, so the view below takes its length from the return value.
  char path[kProgramPathCapacity * 3];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  return platform::text::Utf8ToUtf16(std::string_view(path, static_cast<size_t>(length)));
}

std::u16string QuoteIfSpaced(const std::u16string& text) {
  if (text.find_first_of(u" \t") == std::u16string::npos) return text;
  return u"\"" + text + u"\"";
}

bool EnableAutostart() {
  const std::u16string program = GetProgramPath();
  if (program.empty()) return false;
  CRegistry key;
  if (!OpenRunKey(key)) return false;
  // A program at /opt/my app/gui is stored as "/opt/my app/gui" minimize; the quotes keep the
  // blank from splitting the path.
  key.SetString(kRunValue, QuoteIfSpaced(program) + u" " + kMinimizeArgument);
  key.Close(false);
  return true;
}

bool DisableAutostart() {
  CRegistry key;
  if (!OpenRunKey(key)) return false;
  // An absent value already counts as switched off, and the call still returns true.
  if (key.ValueExists(kRunValue)) key.DeleteValue(kRunValue);
  key.Close(false);
  return true;
}

bool IsAutostartEnabled() {
  CRegistry key;
  return key.Open(kRunKey, 0, platform::registry::KEY_READ) && key.ValueExists(kRunValue);
}
