#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

// Every failure of a value operation of CRegistry.
class CRegistryException : public std::exception {
 public:
  explicit CRegistryException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The predefined keys a full path may start with. Only the current user's
// and the machine's hives exist on this system; paths under the others
// never open.
enum class RootKey {
  kClassesRoot,
  kCurrentConfig,
  kCurrentUser,
  kLocalMachine,
  kUsers,
  kPerformanceData,
  kDynData,
};

// One open registry key, addressed by a full path such as
// "HKEY_CURRENT_USER\Software\Nembris\Velmora". Opening and creating report
// a missing key through IsOpen; every value operation reports failure by
// throwing CRegistryException. Short-lived: destroyed, it closes the key.
class CRegistry {
 public:
  using Access = platform::registry::Access;

  CRegistry();
  CRegistry(const std::u16string& path, uint32_t options, Access access);
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // The result is IsOpen. Both throw for an unknown root key.
  bool Open(const std::u16string& path, uint32_t options, Access access);
  void Create(const std::u16string& path, uint32_t options, Access access);
  void Close(bool flush);
  // True when the last open succeeded or the last create found the key
  // already there; a create that made the key leaves it false although the
  // key is held and usable.
  bool IsOpen() const { return existed_; }
  bool WasCreated() const { return created_; }

  bool ValueExists(const std::u16string& name) const;
  std::u16string GetString(const std::u16string& name) const;
  std::u16string GetStringOr(const std::u16string& name, const std::u16string& fallback) const;
  void SetString(const std::u16string& name, const std::u16string& value);
  std::u16string GetExpandString(const std::u16string& name) const;
  void SetExpandString(const std::u16string& name, const std::u16string& value);
  uint32_t GetUInt(const std::u16string& name) const;
  uint32_t GetUIntOr(const std::u16string& name, uint32_t fallback) const;
  void SetUInt(const std::u16string& name, uint32_t value);
  bool GetBool(const std::u16string& name) const;
  bool GetBoolOr(const std::u16string& name, bool fallback) const;
  void SetBool(const std::u16string& name, bool value);
  std::vector<uint8_t> GetBinary(const std::u16string& name) const;
  void SetBinary(const std::u16string& name, const uint8_t* bytes, uint32_t count);
  void DeleteValue(const std::u16string& name);
  // Value names in the key's order; names of 250 characters or more end the
  // list early.
  void GetValueNames(std::vector<std::u16string>& names) const;

  // Deletes the open key's own path (it must hold no sub-keys).
  void DeleteKey();
  static void DeleteKey(RootKey root, const std::u16string& sub_key);

  // Holds a key opened elsewhere, with no root and no path.
  void Attach(platform::registry::Key key);
  platform::registry::Key Detach();

  // The root key named before the first "\" (exact case); throws
  // "Could not find root key." for any other name.
  static RootKey ParseRootKey(const std::u16string& path);
  static std::u16string ParseSubKey(const std::u16string& path);

 private:
  std::u16string ReadText(const std::u16string& name, platform::registry::ValueType type,
                          const std::string& operation, const std::string& type_message) const;
  void WriteText(const std::u16string& name, const std::u16string& value, platform::registry::ValueType type,
                 const std::string& operation);
  void Forget();

  platform::registry::Key key_;
  std::optional<RootKey> root_;
  std::u16string sub_key_;
  bool existed_ = false;
  bool created_ = false;
};
