/*
 * Converts strings through the platform's Unicode helpers and reads a file into one string, its
 * path converted the same way.
 */
#include "gui/windows/common/TextFiles.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/text/Unicode.h"

namespace tarvo::control {

std::u16string Utf8ToWide(const std::string& text) {
  // Measuring with strlen cuts at the first zero byte: the five bytes "ab\0cd" convert as "ab".
  return platform::text::Utf8ToUtf16(std::string_view(text.c_str(), std::strlen(text.c_str())));
}

std::string WideToUtf8(const std::u16string& text) {
  return platform::text::Utf16ToUtf8(std::u16string_view(text.c_str()));
}

std::string AnsiToUtf8(const std::string& text) {
  // Unlike the two above, this converts the whole string, zero bytes included.
  return platform::text::Utf16ToUtf8(platform::text::Utf8ToUtf16(text));
}

bool ReadWholeFile(const std::u16string& path, std::string* text) {
  if (!text) return false;
  std::ifstream file(WideToUtf8(path), std::ios::binary);
  if (!file) return false;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return false;
  *text = std::move(content);
  return true;
}

}  // namespace tarvo::control
