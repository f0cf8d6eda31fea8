#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The service's settings: named values under HKEY_LOCAL_MACHINE
// "Software\Nembris\Velmora", always in the 64-bit view so the service and
// the desktop client see the same values. Nothing is cached: every call opens
// the key, does its work and closes it, so a change made by an installer,
// an administrator or another process shows at the next read.
//
// Kinds of values: a number is a REG_DWORD of exactly 4 bytes; a text is a
// REG_BINARY holding its UTF-8 bytes without a NUL (a REG_SZ is read too); a
// wide text is a REG_SZ. Value names are UTF-8.
//
// No operation reports an error: a read that fails for any reason (no key,
// no value, another type or size, no access) gives the caller's default, and
// a failed write leaves the value as it was (it is logged as an error).
// Every operation may be called from any thread.
namespace tarvo::Core {

class Config {
 public:
  // Called with the value's name on the watcher thread, one call after the
  // other; a slow callback delays the next change report.
  using Callback = std::function<void(const char* name)>;

  // True when a value of that name exists, whatever its type.
  static bool HasValue(const std::string& name);
  // The number of a 4-byte REG_DWORD value, else `default_value`.
  static uint32_t GetDword(const std::string& name, uint32_t default_value);
  // The text of a REG_BINARY value (all its bytes; zero bytes give "") or of
  // a REG_SZ value (up to its first NUL, as UTF-8); else `default_value`.
  static std::string GetUtf8(const std::string& name, const std::string& default_value);
  // The same; a null default means "".
  static std::string GetUtf8CStr(const std::string& name, const char* default_value);
  // Stores the text as a REG_BINARY of its UTF-8 bytes, creating the key when
  // it is missing.
  static void SetUtf8(const std::string& name, const std::string& text);
  // The UTF-16 text of a REG_SZ value up to its first NUL, else `default_value`.
  static std::u16string GetWide(const std::string& name, const std::u16string& default_value);

  // Calls `callback` whenever the value's reading changes: its text for a
  // REG_BINARY or REG_SZ value, its number for a REG_DWORD value, or nothing
  // once it is deleted. Subscribing a name again replaces its callback and
  // forgets its reading, so the next change of any value under the key
  // reports it again. The first subscription starts the process's one
  // watcher thread, which runs until the process ends; when the key is
  // missing at that moment, no change is ever reported. Always true.
  static bool Subscribe(const std::string& name, Callback callback);
};

}  // namespace tarvo::Core
