#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The registry of one simulated machine (the machine root, VELMORA_MACHINE):
// the hive HKEY_LOCAL_MACHINE, seen in a 64-bit and a 32-bit view, and the
// hive HKEY_CURRENT_USER of the user running the process. Keys hold sub-keys
// and typed values; names of keys and values compare without regard to the
// case of A-Z and keep the case they were created with.
//
// Every call reads the hive file afresh, so writes of other processes are
// seen at once; nothing is cached in the process. Each write replaces the
// hive file as a whole (temporary file, flush, rename) under an exclusive
// lock on "<hive>.lock", so a crash at any point leaves either the old or the
// new hive, and writers in several processes never lose each other's values.
//
// Result codes, value types and access rights carry the numbers Windows gives
// them, so code written against the Windows registry keeps its comparisons.
// All functions may be called from any thread; a Key is one thread's at a
// time.
namespace platform::registry {

using Status = long;

inline constexpr Status ERROR_SUCCESS = 0;
inline constexpr Status ERROR_FILE_NOT_FOUND = 2;       // no such key or value
inline constexpr Status ERROR_ACCESS_DENIED = 5;        // right not granted, hive not writable, key has sub-keys
inline constexpr Status ERROR_INVALID_HANDLE = 6;       // the Key is not open
inline constexpr Status ERROR_INVALID_PARAMETER = 87;   // bad name, type or size
inline constexpr Status ERROR_MORE_DATA = 234;          // buffer too small; the size needed is returned
inline constexpr Status ERROR_NO_MORE_ITEMS = 259;      // enumeration index past the end
inline constexpr Status ERROR_BADDB = 1009;             // the hive file is not readable as a hive
inline constexpr Status ERROR_CANTWRITE = 1013;         // the hive could not be written
inline constexpr Status ERROR_KEY_DELETED = 1018;       // the open key was deleted meanwhile
inline constexpr Status ERROR_UNSUPPORTED_TYPE = 1630;  // the value is not of the type asked for

// "ERROR_FILE_NOT_FOUND (2)" for logs.
std::string StatusText(Status status);

using ValueType = uint32_t;
inline constexpr ValueType REG_NONE = 0;
inline constexpr ValueType REG_SZ = 1;         // UTF-16LE text with its terminating NUL
inline constexpr ValueType REG_EXPAND_SZ = 2;  // the same, with %VARIABLES% left unexpanded
inline constexpr ValueType REG_BINARY = 3;     // bytes
inline constexpr ValueType REG_DWORD = 4;      // 4 bytes, little-endian
inline constexpr ValueType REG_MULTI_SZ = 7;   // UTF-16LE texts, each NUL-terminated, then one more NUL
inline constexpr ValueType REG_QWORD = 11;     // 8 bytes, little-endian

// "REG_DWORD" for a known type, else the number in decimal.
std::string ValueTypeName(ValueType type);

using Access = uint32_t;
inline constexpr Access KEY_QUERY_VALUE = 0x0001;
inline constexpr Access KEY_SET_VALUE = 0x0002;
inline constexpr Access KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr Access KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr Access KEY_NOTIFY = 0x0010;
inline constexpr Access KEY_WOW64_64KEY = 0x0100;  // the 64-bit view (also the default)
inline constexpr Access KEY_WOW64_32KEY = 0x0200;  // the 32-bit view: HKLM "Software\X" is "Software\WOW6432Node\X"
inline constexpr Access DELETE = 0x00010000;
inline constexpr Access KEY_READ = 0x00020019;
inline constexpr Access KEY_WRITE = 0x00020006;
inline constexpr Access KEY_ALL_ACCESS = 0x000F003F;

// What a change notification watches (any combination).
using NotifyFilter = uint32_t;
inline constexpr NotifyFilter REG_NOTIFY_CHANGE_NAME = 0x1;        // sub-keys added or deleted
inline constexpr NotifyFilter REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // no attributes here; accepted
inline constexpr NotifyFilter REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // values set (even to the same data) or deleted
inline constexpr NotifyFilter REG_NOTIFY_CHANGE_SECURITY = 0x8;    // no security here; accepted

enum class Hive {
  kLocalMachine,  // HKEY_LOCAL_MACHINE: "registry/machine.hive"
  kCurrentUser,   // HKEY_CURRENT_USER: "registry/user-<login name>.hive"
};

struct ValueInfo {
  std::u16string name;
  ValueType type = REG_NONE;
  std::vector<uint8_t> data;
};

// The text of REG_SZ-like data: its UTF-16 characters up to the first NUL,
// or to the end when there is none (an odd last byte is dropped).
std::u16string TextFromData(const std::vector<uint8_t>& data);
// The texts of REG_MULTI_SZ data, up to the first empty one.
std::vector<std::u16string> TextsFromData(const std::vector<uint8_t>& data);
// The number of exactly 4 bytes of data; false for any other size.
bool DwordFromData(const std::vector<uint8_t>& data, uint32_t& number);

// A key as one reading of the hive found it: its values (in the order
// first set) and, as deep as it was read, its sub-keys (in EnumKey order).
struct KeyTree {
  std::u16string name;
  std::vector<ValueInfo> values;
  std::vector<KeyTree> subkeys;
};

// An open key, like an HKEY. Closed when destroyed or reset; movable. A key
// is found again by its path at every call, so a key deleted after it was
// opened gives ERROR_KEY_DELETED, and one created again under the same path
// is the same key.
class Key {
 public:
  Key();
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Opens the existing key `path` ("Software\Nembris\Velmora"; "" is the
  // hive's root) of the hive, with the rights in `access` and the view its
  // KEY_WOW64_* bit names. ERROR_FILE_NOT_FOUND when a part is missing.
  static Status Open(Hive hive, std::u16string_view path, Access access, Key& key);
  // Opens the key, creating it and every missing parent first. `created`
  // (optional) tells whether the key was new.
  static Status Create(Hive hive, std::u16string_view path, Access access, Key& key, bool* created = nullptr);
  // The same relative to this key, in its view.
  Status OpenSubKey(std::u16string_view path, Access access, Key& key) const;
  Status CreateSubKey(std::u16string_view path, Access access, Key& key, bool* created = nullptr) const;

  bool IsOpen() const;
  void Close();

  // Like RegQueryValueExW: `type`, `data` and `size` may each be null. With
  // `data` null only the type and the size (in bytes) are returned. When
  // `*size` is smaller than the value, ERROR_MORE_DATA with `*size` set to
  // the size needed and nothing copied. Needs KEY_QUERY_VALUE.
  Status QueryValue(std::u16string_view name, ValueType* type, uint8_t* data, uint32_t* size) const;
  // The whole value. Needs KEY_QUERY_VALUE.
  Status GetValue(std::u16string_view name, ValueInfo& value) const;
  // A REG_DWORD of exactly 4 bytes, or a REG_SZ or REG_EXPAND_SZ as text;
  // ERROR_UNSUPPORTED_TYPE for any other value. Need KEY_QUERY_VALUE.
  Status GetDword(std::u16string_view name, uint32_t& number) const;
  Status GetString(std::u16string_view name, std::u16string& text) const;
  // Stores the bytes as they are, whatever the type says. Needs KEY_SET_VALUE.
  Status SetValue(std::u16string_view name, ValueType type, const uint8_t* data, uint32_t size);
  Status DeleteValue(std::u16string_view name);

  // Typed forms of SetValue that write the layouts described with ValueType.
  Status SetDword(std::u16string_view name, uint32_t number);
  Status SetQword(std::u16string_view name, uint64_t number);
  // `type` is REG_SZ or REG_EXPAND_SZ.
  Status SetString(std::u16string_view name, std::u16string_view text, ValueType type = REG_SZ);
  Status SetMultiString(std::u16string_view name, const std::vector<std::u16string>& texts);
  Status SetBinary(std::u16string_view name, const std::vector<uint8_t>& bytes);

  // The index-th sub-key name in ascending order of names without regard to
  // case; ERROR_NO_MORE_ITEMS past the end. Needs KEY_ENUMERATE_SUB_KEYS.
  Status EnumKey(uint32_t index, std::u16string& name) const;
  // The index-th value in the order the values were first set. Needs
  // KEY_QUERY_VALUE.
  Status EnumValue(uint32_t index, ValueInfo& value) const;
  // Every sub-key name, or every value, from one reading of the hive: a
  // listing that calls EnumKey or EnumValue per item reads the hive once per
  // item. Same access as the single forms.
  Status EnumKeys(std::vector<std::u16string>& names) const;
  Status EnumValues(std::vector<ValueInfo>& values) const;
  // The key's values and its sub-keys `levels` deep (0: none; 1: the
  // sub-keys with their values but none of theirs) from one reading of the
  // hive, so that listing a whole tree costs one reading, not one per key.
  // The sub-keys are those stored below this key: the 32-bit view redirects
  // the key's own path only. `tree.name` is left empty. Needs
  // KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS.
  Status ReadTree(KeyTree& tree, size_t levels) const;

  // Deletes the sub-key `path`, which must have no sub-keys of its own
  // (ERROR_ACCESS_DENIED otherwise). DeleteTree removes it with all it holds;
  // with an empty `path` it empties this key. Like the rights of the
  // deleted key itself, the rights of this key are not checked.
  Status DeleteSubKey(std::u16string_view path);
  Status DeleteTree(std::u16string_view path);

  // For the change notification and the tool.
  Hive hive() const;
  // The key's path inside its hive file, after the view's redirection.
  const std::u16string& stored_path() const;
  Access access() const;

  struct State;  // opaque outside Key.cpp

 private:
  std::unique_ptr<State> state_;
};

// A change notification, like an event armed by RegNotifyChangeKeyValue:
// Arm remembers the key (and with `watch_subtree` all keys below it) as it
// is then, and the first later change that `filter` covers, made by this or
// any other process, signals it; so does deleting the key. Once signalled it
// stays signalled until armed again.
class ChangeNotification {
 public:
  enum class WaitResult { kSignalled, kTimedOut, kCancelled, kFailed };

  // Null when the system has no resources for another one (like CreateEvent).
  static std::unique_ptr<ChangeNotification> Create();
  virtual ~ChangeNotification() = default;

  // Needs KEY_NOTIFY on `key`. Arming again forgets the earlier key and
  // signal. ERROR_FILE_NOT_FOUND when the hive's folder is missing.
  virtual Status Arm(const Key& key, bool watch_subtree, NotifyFilter filter) = 0;
  // Blocks until signalled, Cancel or `timeout_ms` (negative: no limit);
  // kFailed when not armed or when the hive's folder went away.
  virtual WaitResult Wait(int timeout_ms) = 0;
  // Makes the current and every later Wait return kCancelled. Any thread.
  virtual void Cancel() = 0;
};

}  // namespace platform::registry
