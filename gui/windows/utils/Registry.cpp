/*
 * Wraps one registry key and turns the platform layer's status codes into flags for Create and
 * Open and into exceptions for value operations. A full path is split at its first backslash, the
 * root name is mapped to a hive, and the opened key is kept in key_ beside the root_ and sub_key_
 * that DeleteKey() later needs. Value calls need a key from Create, Open or Attach first; they
 * test key_ itself, not existed_, so a freshly created key works although IsOpen() is false. The
 * "Or" getters ask ValueExists before reading, so they fall back for an absent value but still
 * throw for one of the wrong type.
 */
#include "gui/windows/utils/Registry.h"

#include <utility>

namespace reg = platform::registry;

namespace {

// Exclusive limit: a name of 249 UTF-16 units is still listed, one of 250 is not.
constexpr size_t kValueNameCapacity = 250;

// Holds roots without a hive too, so that Open can tell a known root it cannot serve (returns
// false) from an unknown name (throws). The table is built on first use.
const std::map<std::u16string, RootKey>& RootKeys() {
  static const std::map<std::u16string, RootKey> roots = {
      {u"HKEY_CLASSES_ROOT", RootKey::kClassesRoot},   {u"HKEY_CURRENT_CONFIG", RootKey::kCurrentConfig},
      {u"HKEY_CURRENT_USER", RootKey::kCurrentUser},   {u"HKEY_LOCAL_MACHINE", RootKey::kLocalMachine},
      {u"HKEY_USERS", RootKey::kUsers},                {u"HKEY_PERFORMANCE_DATA", RootKey::kPerformanceData},
      {u"HKEY_DYN_DATA", RootKey::kDynData},
  };
  return roots;
}

// An empty result counts as a failed open or create, and makes the static DeleteKey throw.
std::optional<reg::Hive> HiveOf(RootKey root) {
  if (root == RootKey::kCurrentUser) return reg::Hive::kCurrentUser;
  if (root == RootKey::kLocalMachine) return reg::Hive::kLocalMachine;
  return std::nullopt;
}

// Callers rely on this not returning: ParseRootKey, for one, dereferences its iterator right after
// the check.
[[noreturn]] void Fail(const std::string& message) { throw CRegistryException(message); }

}  // namespace

CRegistry::CRegistry() = default;

CRegistry::CRegistry(const std::u16string& path, uint32_t options, Access access) { Create(path, options, access); }

CRegistry::~CRegistry() {
  if (key_.IsOpen()) Close(false);
}

RootKey CRegistry::ParseRootKey(const std::u16string& path) {
  // Without a backslash find gives npos and substr keeps the whole path, so "HKEY_LOCAL_MACHINE"
  // alone is a valid root.
  const auto found = RootKeys().find(path.substr(0, path.find(u'\\')));
  if (found == RootKeys().end()) Fail("Could not find root key.");
  return found->second;
}

// Only the first backslash separates: "HKEY_CURRENT_USER\Software\X" gives "Software\X". A bare
// root, with or without a trailing backslash, gives an empty sub-key, which stands for the top of
// the hive.
std::u16string CRegistry::ParseSubKey(const std::u16string& path) {
  const size_t separator = path.find(u'\\');
  return separator == std::u16string::npos ? std::u16string() : path.substr(separator + 1);
}

// Leaves existed_ and created_ as they are; Create and Open clear them on their own failure paths.
void CRegistry::Forget() {
  key_.Close();
  root_.reset();
  sub_key_.clear();
}

// Options name volatile keys on Windows; every key here is kept.
void CRegistry::Create(const std::u16string& path, uint32_t /*options*/, Access access) {
  // Parsing comes before any change of state, so an unknown root throws with the key held so far
  // untouched.
  const RootKey root = ParseRootKey(path);
  const std::u16string sub_key = ParseSubKey(path);
  const std::optional<reg::Hive> hive = HiveOf(root);
  bool created = false;
  // The hive test must come first, as *hive is only valid when there is one. On failure an earlier
  // key is dropped too, so the object never keeps the path of a key it failed to replace.
  if (!hive || reg::Key::Create(*hive, sub_key, access, key_, &created) != reg::ERROR_SUCCESS) {
    Forget();
    existed_ = created_ = false;
    return;
  }
  root_ = root;
  sub_key_ = sub_key;
  // Exactly one flag is set on success: the first Create of a missing key gives existed_ false and
  // created_ true, a second one the reverse.
  existed_ = !created;
  created_ = created;
}

bool CRegistry::Open(const std::u16string& path, uint32_t /*options*/, Access access) {
  const RootKey root = ParseRootKey(path);
  const std::u16string sub_key = ParseSubKey(path);
  const std::optional<reg::Hive> hive = HiveOf(root);
  if (!hive || reg::Key::Open(*hive, sub_key, access, key_) != reg::ERROR_SUCCESS) {
    Forget();
    existed_ = created_ = false;
    return false;
  }
  root_ = root;
  sub_key_ = sub_key;
  existed_ = true;
  created_ = false;
  return true;
}

// Every write reaches the hive file before it returns, so there is nothing
// left to flush.
void CRegistry::Close(bool /*flush*/) {
  if (key_.IsOpen()) Forget();
}

// Asks for the size only, without a buffer, and ignores the type, so a value of another type still
// exists. A closed key gives false instead of throwing, which lets the "Or" getters return their
// fallback.
bool CRegistry::ValueExists(const std::u16string& name) const {
  reg::ValueType type = reg::REG_NONE;
  uint32_t size = 0;
  return key_.IsOpen() && key_.QueryValue(name, &type, nullptr, &size) == reg::ERROR_SUCCESS;
}

std::u16string CRegistry::ReadText(const std::u16string& name, reg::ValueType type, const std::string& operation,
                                   const std::string& type_message) const {
  if (!key_.IsOpen()) Fail(operation + ": m_hKey == NULL.");
  reg::ValueInfo value;
  if (key_.GetValue(name, value) != reg::ERROR_SUCCESS) Fail(operation + ": Could not read string from the registry.");
  // The match is exact: GetString refuses a REG_EXPAND_SZ value and GetExpandString a REG_SZ one.
  if (value.type != type) Fail(operation + type_message);
  return reg::TextFromData(value.data);
}

std::u16string CRegistry::GetString(const std::u16string& name) const {
  return ReadText(name, reg::REG_SZ, "CRegistry::GetString(name)", ": in the registry is not string(REG_SZ).");
}

// Variables stay as stored: "%TEMP%\x" comes back unexpanded.
std::u16string CRegistry::GetExpandString(const std::u16string& name) const {
  return ReadText(name, reg::REG_EXPAND_SZ, "CRegistry::GetExpandString(name)",
                  ": in the registry is not string(REG_EXPAND_SZ).");
}

std::u16string CRegistry::GetStringOr(const std::u16string& name, const std::u16string& fallback) const {
  return ValueExists(name) ? GetString(name) : fallback;
}

void CRegistry::WriteText(const std::u16string& name, const std::u16string& value, reg::ValueType type,
                          const std::string& operation) {
  if (!key_.IsOpen()) Fail(operation + ": m_hKey == NULL.");
  if (key_.SetString(name, value, type) != reg::ERROR_SUCCESS) Fail(operation + ": Could not set value.");
}

void CRegistry::SetString(const std::u16string& name, const std::u16string& value) {
  WriteText(name, value, reg::REG_SZ, "CRegistry::SetString(name,value)");
}

void CRegistry::SetExpandString(const std::u16string& name, const std::u16string& value) {
  WriteText(name, value, reg::REG_EXPAND_SZ, "CRegistry::SetExpandString(name,value)");
}

uint32_t CRegistry::GetUInt(const std::u16string& name) const {
  if (!key_.IsOpen()) Fail("CRegistry::GetUInt(name): m_hKey == NULL.");
  reg::ValueInfo value;
  if (key_.GetValue(name, value) != reg::ERROR_SUCCESS) {
    Fail("CRegistry::GetUInt(name): Could not read DWORD from the registry.");
  }
  uint32_t number = 0;
  // A value can carry the DWORD type and still hold data that does not convert; both cases give
  // the same message.
  if (value.type != reg::REG_DWORD || !reg::DwordFromData(value.data, number)) {
    Fail("CRegistry::GetUInt(name): Could not read DWORD from the registry. Type of data in the registry is not DWORD");
  }
  return number;
}

uint32_t CRegistry::GetUIntOr(const std::u16string& name, uint32_t fallback) const {
  return ValueExists(name) ? GetUInt(name) : fallback;
}

void CRegistry::SetUInt(const std::u16string& name, uint32_t value) {
  if (!key_.IsOpen()) Fail("CRegistry::SetUInt(name,value): m_hKey == NULL.");
  if (key_.SetDword(name, value) != reg::ERROR_SUCCESS) Fail("CRegistry::SetUInt(name,value): Could not set the value.");
}

bool CRegistry::GetBool(const std::u16string& name) const { return GetUInt(name) != 0; }

bool CRegistry::GetBoolOr(const std::u16string& name, bool fallback) const {
  return ValueExists(name) ? GetBool(name) : fallback;
}

void CRegistry::SetBool(const std::u16string& name, bool value) { SetUInt(name, value ? 1 : 0); }

std::vector<uint8_t> CRegistry::GetBinary(const std::u16string& name) const {
  if (!key_.IsOpen()) Fail("CRegistry::GetBinary(name): m_hKey == NULL.");
  reg::ValueInfo value;
  if (key_.GetValue(name, value) != reg::ERROR_SUCCESS) Fail("CRegistry::GetBinary(name): Could not read the value.");
  if (value.type != reg::REG_BINARY) Fail("CRegistry::GetBinary(name): in the registry is not REG_BINARY.");
  return value.data;
}

// bytes must point to at least count readable bytes.
void CRegistry::SetBinary(const std::u16string& name, const uint8_t* bytes, uint32_t count) {
  if (!key_.IsOpen()) Fail("CRegistry::SetBinary(name,value): m_hKey == NULL.");
  if (key_.SetValue(name, reg::REG_BINARY, bytes, count) != reg::ERROR_SUCCESS) {
    Fail("CRegistry::SetBinary(name,value): Could not set the value.");
  }
}

// A missing value is a failure here, not a silent success, and shares its message with a closed
// key.
void CRegistry::DeleteValue(const std::u16string& name) {
  if (!key_.IsOpen() || key_.DeleteValue(name) != reg::ERROR_SUCCESS) {
    Fail("CRegistry::DeleteValue(name): Could not delete the value.");
  }
}

void CRegistry::GetValueNames(std::vector<std::u16string>& names) const {
  if (!key_.IsOpen()) Fail("CRegistry::GetValueNames(names): m_hKey == NULL.");
  std::vector<std::u16string> found;
  reg::ValueInfo value;
  for (uint32_t index = 0; key_.EnumValue(index, value) == reg::ERROR_SUCCESS; ++index) {
    if (value.name.size() >= kValueNameCapacity) break;
    found.push_back(value.name);
  }
  // The caller's list is replaced, not extended, so a key without values leaves it empty.
  names = std::move(found);
}

void CRegistry::DeleteKey() {
  // Attached keys have no root_, and a path that names only a root has no sub-key, so a hive's top
  // is refused here.
  if (!key_.IsOpen() || !root_ || sub_key_.empty()) Fail("CRegistry::DeleteKey(): m_hKey == NULL or m_SubKey is empty.");
  const RootKey root = *root_;
  const std::u16string sub_key = sub_key_;
  // Replaces the static overload's message with this one's, so the text tells which form was
  // called.
  try {
    DeleteKey(root, sub_key);
  } catch (const CRegistryException&) {
    Fail("CRegistry::DeleteKey(): Could not delete the key.");
  }
}

void CRegistry::DeleteKey(RootKey root, const std::u16string& sub_key) {
  const std::optional<reg::Hive> hive = HiveOf(root);
  reg::Key root_key;
  // The sub-key is deleted relative to the hive's top, which is opened with an empty path just for
  // this call.
  if (!hive || reg::Key::Open(*hive, u"", reg::KEY_ALL_ACCESS, root_key) != reg::ERROR_SUCCESS ||
      root_key.DeleteSubKey(sub_key) != reg::ERROR_SUCCESS) {
    Fail("CRegistry::DeleteKey(hRootKey,subKey): Could not delete the key.");
  }
}

// Takes over the key after closing the one held before. It is reported as existing without being
// asked, so callers should pass an open key.
void CRegistry::Attach(reg::Key key) {
  Close(false);
  key_ = std::move(key);
  root_.reset();
  sub_key_.clear();
  existed_ = true;
  created_ = false;
}

reg::Key CRegistry::Detach() {
  reg::Key key = std::move(key_);
  // A fresh Key makes this object plainly empty, whatever state the move left behind, so the
  // destructor has nothing to close.
  key_ = reg::Key();
  root_.reset();
  sub_key_.clear();
  existed_ = created_ = false;
  return key;
}
