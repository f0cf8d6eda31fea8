/*
 * Encodes values into the registry's stored byte form and keeps them in a map. Setters and
 * QueryValue pass names through the same LowerCase, which is what makes lookups ignore case;
 * setting a name again replaces its value.
 */
#include "platform/hardware/HardwareKeys.h"

namespace platform::hardware {
namespace {

// Writes the low byte first whatever the host's byte order: "AB" with one terminator becomes 41 00
// 42 00 00 00.
std::vector<uint8_t> WideBytes(const std::u16string& text, size_t terminators) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.insert(bytes.end(), 2 * terminators, 0);
  return bytes;
}

}  // namespace

std::u16string LowerCase(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  return text;
}

void StaticHardwareKey::SetString(const std::u16string& name, const std::u16string& text) {
  values_[LowerCase(name)] = RegistryValue{kRegSz, WideBytes(text, 1)};
}

void StaticHardwareKey::SetMultiString(const std::u16string& name, const std::u16string& text) {
  // The first terminator ends the string, the second ends the list.
  values_[LowerCase(name)] = RegistryValue{kRegMultiSz, WideBytes(text, 2)};
}

void StaticHardwareKey::SetDword(const std::u16string& name, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  values_[LowerCase(name)] = RegistryValue{kRegDword, bytes};
}

std::optional<RegistryValue> StaticHardwareKey::QueryValue(const std::u16string& name) {
  auto found = values_.find(LowerCase(name));
  if (found == values_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<std::u16string> StaticHardwareKey::EnumerateSubkey(uint32_t index) {
  // Subkeys keep the order of the AddSubkey calls.
  if (index >= subkeys_.size()) {
    return std::nullopt;
  }
  return subkeys_[index];
}

}  // namespace platform::hardware
