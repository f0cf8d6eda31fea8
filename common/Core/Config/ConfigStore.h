#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

// How Config reaches its registry key; shared by the getters and the watcher.
namespace tarvo::Core::ConfigStore {

inline constexpr char16_t kKeyPath[] = u"Software\\Nembris\\Velmora";

// Opens the service key in the 64-bit view with `access` (a KEY_* right).
platform::registry::Status OpenKey(platform::registry::Access access, platform::registry::Key& key);

// Asks for the value's type and size, then reads it into a buffer of that
// size. False when the key or the value cannot be read.
bool ReadValue(const std::string& name, platform::registry::ValueType& type, std::vector<uint8_t>& data);

// The text a REG_BINARY or REG_SZ value stands for (see Config::GetUtf8);
// false for any other type.
bool TextOf(platform::registry::ValueType type, const std::vector<uint8_t>& data, std::string& text);

}  // namespace tarvo::Core::ConfigStore
