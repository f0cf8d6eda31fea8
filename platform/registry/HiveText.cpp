#include "platform/registry/HiveText.h"

#include "platform/text/Unicode.h"

#include <cstdint>
#include <cstdio>

namespace platform::registry::internal {
namespace {

using text::AppendUtf16;
using text::AppendUtf8;
using text::DecodeUtf8;
using text::WalkUtf16;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseHex(std::string_view text, size_t digits, uint32_t& number) {
  if (text.size() < digits) return false;
  number = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int digit = HexDigit(text[k]);
    if (digit < 0) return false;
    number = number * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

}  // namespace

std::string EscapeName(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  WalkUtf16(
      name,
      [&](char32_t c) {
        if (c == '%' || c == '\r' || c == '\n') {
          char escaped[4];
          std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          AppendUtf8(out, c);
        }
      },
      [&](char16_t unit) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "%%u%04X", static_cast<unsigned>(unit));
        out += escaped;
      });
  return out;
}

bool UnescapeName(std::string_view text, std::u16string& name) {
  name.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      uint32_t number = 0;
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        if (!ParseHex(text.substr(i + 2), 4, number)) return false;
        name += static_cast<char16_t>(number);
        i += 6;
      } else {
        if (!ParseHex(text.substr(i + 1), 2, number)) return false;
        name += static_cast<char16_t>(number);
        i += 3;
      }
      continue;
    }
    char32_t c = 0;
    if (!DecodeUtf8(text, i, c)) return false;
    AppendUtf16(name, c);
  }
  return true;
}

}  // namespace platform::registry::internal
