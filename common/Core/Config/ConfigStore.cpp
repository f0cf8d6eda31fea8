/*
 * Reads one value under the service key and turns its bytes into text; each read opens the key
 * anew, so a key created later is found by the next call.
 */
#include "common/Core/Config/ConfigStore.h"

#include "common/Core/Tools.h"

namespace tarvo::Core::ConfigStore {

using namespace platform::registry;

Status OpenKey(Access access, Key& key) {
  return Key::Open(Hive::kLocalMachine, kKeyPath, access | KEY_WOW64_64KEY, key);
}

bool ReadValue(const std::string& name, ValueType& type, std::vector<uint8_t>& data) {
  Key key;
  if (OpenKey(KEY_READ, key) != ERROR_SUCCESS) return false;
  const std::u16string wide_name = Tools::Utf8StringToUtf16(name);
  uint32_t size = 0;
  if (key.QueryValue(wide_name, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  // A value that shrank meanwhile succeeds with a smaller size, and the size comparison refuses
  // it.
  data.assign(size, 0);
  // A value that grew since the size was asked fails with ERROR_MORE_DATA.
  return key.QueryValue(wide_name, &type, data.data(), &size) == ERROR_SUCCESS && size == data.size();
}

bool TextOf(ValueType type, const std::vector<uint8_t>& data, std::string& text) {
  // Bytes are taken as they are, NULs included: 07 00 00 00 gives four characters.
  if (type == REG_BINARY) {
    text.assign(data.begin(), data.end());
    return true;
  }
  if (type == REG_SZ) {
    text = Tools::Utf16StringToUtf8(TextFromData(data));
    return true;
  }
  return false;
}

}  // namespace tarvo::Core::ConfigStore
