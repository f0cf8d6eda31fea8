/*
 * Keeps a device node's registry data through the rtl and zw calls, addressing keys by full kernel
 * name. The writers first make sure their key exists with CreateKey, close that handle at once,
 * and then write each value by path. InstallDriverKey also reads: the "Driver" value it stores in
 * the Enum key is what a later run looks up to find the same driver key again.
 */
#include "platform/kernel/DeviceKeys.h"

#include <cstddef>
#include <cstdio>

#include "platform/kernel/Registry.h"
#include "platform/text/Unicode.h"

namespace ksim {
namespace device_keys {
namespace {

constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kCaseInsensitive = 0x40;

// The byte count takes in the closing zero, as a REG_SZ value should: "abc" is written as 4
// characters, 8 bytes.
void WriteText(const std::u16string& key, const char16_t* name, const std::u16string& text) {
  rtl::WriteRegistryValue(RtlRegistry::kAbsolute, key.c_str(), name, RegType::kSz, text.c_str(),
                          static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t)));
}

void WriteMulti(const std::u16string& key, const char16_t* name,
                const std::vector<std::u16string>& strings) {
  // Each string keeps its own zero and one more ends the list: {"A", "BC"} becomes A 0 B C 0 0, 6
  // characters or 12 bytes. An empty string inside the list would look like that end to a reader.
  std::u16string joined;
  for (const std::u16string& one : strings) joined += one + u'\0';
  joined += u'\0';
  rtl::WriteRegistryValue(RtlRegistry::kAbsolute, key.c_str(), name, RegType::kMultiSz,
                          joined.data(), static_cast<uint32_t>(joined.size() * sizeof(char16_t)));
}

// Opening is the test, and the handle is closed straight away. A key that can't be opened for
// whatever reason counts as missing.
bool KeyExists(const std::u16string& name) {
  UnicodeString text = MakeUnicodeString(name.c_str());
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &text, kCaseInsensitive, nullptr,
                              nullptr};
  Handle key = nullptr;
  if (!NtSuccess(zw::OpenKey(&key, kKeyAllAccess, &attributes))) return false;
  zw::Close(key);
  return true;
}

}  // namespace

// On success the caller owns the handle and must close it. Create options of 0 make a key that is
// not volatile, which InstallDriverKey depends on to find its keys at a later start. The
// disposition isn't asked for, so a caller can't tell a new key from one that was there.
NtStatus CreateKey(const std::u16string& name, Handle* key) {
  UnicodeString text = MakeUnicodeString(name.c_str());
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &text, kCaseInsensitive, nullptr,
                              nullptr};
  return zw::CreateKey(key, kKeyAllAccess, &attributes, 0, nullptr, 0, nullptr);
}

void WriteEnumKey(const NodeValues& node) {
  std::u16string key = kEnumRoot + node.instance_path;
  Handle handle = nullptr;
  // The handle is for the subkey and serves only to create it; the values below go to its parent,
  // the node's own key. If creation fails, no value is written.
  if (!NtSuccess(CreateKey(key + u"\\Device Parameters", &handle))) return;
  zw::Close(handle);
  // Empty texts and lists are skipped, so a value from an earlier start stays instead of being
  // replaced by an empty one.
  if (!node.description.empty()) WriteText(key, u"DeviceDesc", node.description);
  if (!node.location.empty()) WriteText(key, u"LocationInformation", node.location);
  if (!node.hardware_ids.empty()) WriteMulti(key, u"HardwareID", node.hardware_ids);
  if (!node.compatible_ids.empty()) WriteMulti(key, u"CompatibleIDs", node.compatible_ids);
}

void RecordInterface(const std::u16string& class_guid, const std::u16string& link, bool enabled) {
  const std::u16string prefix = u"\\??\\";
  if (link.compare(0, prefix.size(), prefix) != 0) return;
  std::u16string key = kDeviceClassesRoot + class_guid + u"\\##?#" + link.substr(prefix.size());
  Handle handle = nullptr;
  if (!NtSuccess(CreateKey(key, &handle))) return;
  zw::Close(handle);
  WriteText(key, u"SymbolicLink", link);
  // Disabling keeps the key and only sets "Linked" to 0, so a reader must check this value and not
  // just that the key exists.
  uint32_t linked = enabled ? 1 : 0;
  rtl::WriteRegistryValue(RtlRegistry::kAbsolute, key.c_str(), u"Linked", RegType::kDword, &linked,
                          sizeof(linked));
}

std::u16string ReadText(const std::u16string& key_name, const char16_t* value_name) {
  UnicodeString name = MakeUnicodeString(key_name.c_str());
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name, kCaseInsensitive, nullptr, nullptr};
  Handle key = nullptr;
  if (!NtSuccess(zw::OpenKey(&key, kKeyRead, &attributes))) return {};
  UnicodeString value = MakeUnicodeString(value_name);
  // Zeroed in advance, because stored text may lack its own terminator: the query may fill 510 of
  // the 512 bytes, and the last two stay zero.
  alignas(8) uint8_t buffer[512] = {};
  uint32_t length = 0;
  // One character short of the buffer, so the text always ends in a zero.
  const NtStatus result = zw::QueryValueKey(key, &value, KeyValueInformationClass::kPartial, buffer,
                                            sizeof(buffer) - sizeof(char16_t), &length);
  zw::Close(key);
  if (!NtSuccess(result)) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer + offsetof(KeyValuePartialInformation, data)));
}

std::u16string InstallDriverKey(const NodeValues& node, const std::u16string& class_guid,
                                const std::u16string& service, const std::u16string& matching_id) {
  const std::u16string enum_key = kEnumRoot + node.instance_path;
  // A device seen at an earlier start keeps its driver key, as on a real
  // machine; a new one per start would grow the class without end.
  std::u16string driver_key = ReadText(enum_key, u"Driver");
  // The backslash is part of the comparison, so the whole class name must match. A missing
  // "Driver" value reads as empty and fails here too. The old key is kept only if it belongs to
  // this class and still exists under the class root.
  const bool of_this_class = driver_key.compare(0, class_guid.size() + 1, class_guid + u"\\") == 0;
  if (!of_this_class || !KeyExists(kClassRoot + driver_key)) driver_key.clear();
  // Skipped when the old key was kept. Otherwise the lowest free number wins: with 0000 and 0001
  // present, the result is "{class}\0002". If all 10000 are taken, the name stays empty and the
  // function returns empty below.
  for (int index = 0; index < 10000 && driver_key.empty(); ++index) {
    char number[16];
    snprintf(number, sizeof(number), "%04d", index);
    std::u16string candidate = class_guid + u"\\" + platform::text::Utf8ToUtf16(number);
    if (!KeyExists(kClassRoot + candidate)) driver_key = candidate;
  }
  Handle handle = nullptr;
  // The key must open before anything is recorded, so the Enum key never names a driver key that
  // could not be made.
  if (driver_key.empty() || !NtSuccess(CreateKey(kClassRoot + driver_key, &handle))) return {};
  zw::Close(handle);
  std::u16string class_key = kClassRoot + driver_key;
  WriteText(class_key, u"DriverDesc", node.description);
  WriteText(class_key, u"MatchingDeviceId", matching_id);
  WriteText(enum_key, u"Service", service);
  WriteText(enum_key, u"ClassGUID", class_guid);
  WriteText(enum_key, u"Driver", driver_key);
  return driver_key;
}

}  // namespace device_keys
}  // namespace ksim
