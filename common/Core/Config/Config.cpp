/*
 * Reads and writes named settings in the registry, opening the key anew for each read or write.
 * Reads turn any failure or unsuitable type into the caller's default, writes log their failures,
 * and change reports are left to one shared watcher.
 */
#include "common/Core/Config/Config.h"

#include "common/Core/Config/ConfigStore.h"
#include "common/Core/Config/ConfigWatcher.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"

namespace tarvo::Core {

using namespace platform::registry;

bool Config::HasValue(const std::string& name) {
  Key key;
  if (ConfigStore::OpenKey(KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return false;
  // The null outputs ask only whether the value exists, so its type and size play no part.
  return key.QueryValue(Tools::Utf8StringToUtf16(name), nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

uint32_t Config::GetDword(const std::string& name, uint32_t default_value) {
  Key key;
  if (ConfigStore::OpenKey(KEY_READ, key) != ERROR_SUCCESS) return default_value;
  uint32_t number = 0;
  // Goes in as the buffer's size and comes back as the value's, so a REG_DWORD of 2 bytes is
  // caught by the size check below.
  uint32_t size = sizeof number;
  ValueType type = REG_NONE;
  // A longer value does not fit the buffer and fails with ERROR_MORE_DATA.
  if (key.QueryValue(Tools::Utf8StringToUtf16(name), &type, reinterpret_cast<uint8_t*>(&number), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof number) {
    return default_value;
  }
  return number;
}

std::string Config::GetUtf8(const std::string& name, const std::string& default_value) {
  ValueType type = REG_NONE;
  std::vector<uint8_t> data;
  std::string text;
  // ReadValue fetches the type and bytes, then TextOf decides whether they make a text; failing
  // either gives the default.
  if (!ConfigStore::ReadValue(name, type, data) || !ConfigStore::TextOf(type, data, text)) return default_value;
  return text;
}

std::string Config::GetUtf8CStr(const std::string& name, const char* default_value) {
  // A std::string must not be built from a null pointer.
  return GetUtf8(name, default_value ? default_value : "");
}

void Config::SetUtf8(const std::string& name, const std::string& text) {
  TARVO_LOGGER(logger);
  Key key;
  if (const Status status = Key::Create(Hive::kLocalMachine, ConfigStore::kKeyPath, KEY_WRITE | KEY_WOW64_64KEY, key);
      status != ERROR_SUCCESS) {
    logger.Error("cannot open the settings key to write \"%s\": %s", name.c_str(), StatusText(status).c_str());
    return;
  }
  // Writing replaces the type as well: a name that held a REG_SZ becomes REG_BINARY, and GetWide
  // then returns its default for it.
  const Status status = key.SetValue(Tools::Utf8StringToUtf16(name), REG_BINARY,
                                     reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  if (status != ERROR_SUCCESS) {
    logger.Error("cannot write \"%s\": %s", name.c_str(), StatusText(status).c_str());
  }
}

std::u16string Config::GetWide(const std::string& name, const std::u16string& default_value) {
  ValueType type = REG_NONE;
  std::vector<uint8_t> data;
  // Stricter than GetUtf8, which also takes REG_BINARY: a text stored by SetUtf8 is not readable
  // here.
  if (!ConfigStore::ReadValue(name, type, data) || type != REG_SZ) return default_value;
  return TextFromData(data);
}

bool Config::Subscribe(const std::string& name, Callback callback) {
  // Lives until the process ends, as its thread does.
  static ConfigWatcher* const watcher = new ConfigWatcher();
  // Every subscription goes to the same watcher, whichever thread made it first.
  return watcher->Subscribe(name, std::move(callback));
}

}  // namespace tarvo::Core
