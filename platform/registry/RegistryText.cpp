/*
 * Turns status codes and value types into names for output, and the raw bytes of a value into
 * text, a list of texts or a number. The functions keep no state and do not touch a hive. Values
 * are stored as given, whatever their type says, so the decoders must cope with missing
 * terminators and odd sizes.
 */
#include "platform/registry/Registry.h"

namespace platform::registry {

std::string StatusText(Status status) {
  const char* name = nullptr;
  switch (status) {
    case ERROR_SUCCESS: name = "ERROR_SUCCESS"; break;
    case ERROR_FILE_NOT_FOUND: name = "ERROR_FILE_NOT_FOUND"; break;
    case ERROR_ACCESS_DENIED: name = "ERROR_ACCESS_DENIED"; break;
    case ERROR_INVALID_HANDLE: name = "ERROR_INVALID_HANDLE"; break;
    case ERROR_INVALID_PARAMETER: name = "ERROR_INVALID_PARAMETER"; break;
    case ERROR_MORE_DATA: name = "ERROR_MORE_DATA"; break;
    case ERROR_NO_MORE_ITEMS: name = "ERROR_NO_MORE_ITEMS"; break;
    case ERROR_BADDB: name = "ERROR_BADDB"; break;
    case ERROR_CANTWRITE: name = "ERROR_CANTWRITE"; break;
    case ERROR_KEY_DELETED: name = "ERROR_KEY_DELETED"; break;
    case ERROR_UNSUPPORTED_TYPE: name = "ERROR_UNSUPPORTED_TYPE"; break;
    default: return "error " + std::to_string(status);
  }
  return std::string(name) + " (" + std::to_string(status) + ")";
}

std::u16string TextFromData(const std::vector<uint8_t>& data) {
  std::u16string text;
  // Written as i + 1 < size() because size() - 1 would wrap round for empty data.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

std::vector<std::u16string> TextsFromData(const std::vector<uint8_t>& data) {
  std::vector<std::u16string> texts;
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c != 0) {
      text += c;
    } else if (text.empty()) {
      // An empty text ends the list: for a, NUL, NUL the first NUL stores "a" and the second
      // returns.
      return texts;
    } else {
      texts.push_back(std::move(text));
      // A moved-from string may hold anything, so it is cleared before the next text is collected.
      text.clear();
    }
  }
  if (!text.empty()) texts.push_back(std::move(text));
  return texts;
}

bool DwordFromData(const std::vector<uint8_t>& data, uint32_t& number) {
  if (data.size() != 4) return false;
  // The top byte is widened first because a byte of 0x80 or more, shifted by 24, does not fit a
  // signed int.
  number = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
  return true;
}

std::string ValueTypeName(ValueType type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return std::to_string(type);
  }
}

}  // namespace platform::registry
