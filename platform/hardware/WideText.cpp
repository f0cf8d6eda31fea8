/*
 * Decodes one UTF-8 sequence per pass and emits one or two UTF-16 units; a bad sequence costs one
 * U+FFFD and a single byte, so a truncated E2 82 yields two replacements.
 */
#include "platform/hardware/WideText.h"

#include <cstdint>

namespace platform::hardware {

std::u16string Utf8ToWide(const std::string& text) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::u16string wide;
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<uint8_t>(text[i]);
    size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
    char32_t code = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
    bool valid = extra < 4;
    for (size_t k = 1; valid && k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) >> 6) != 0x2) {
        valid = false;
      } else {
        code = (code << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
      }
    }
    // The smallest code point each length may carry, which refuses overlong forms such as C0 80.
    // An `extra` of 4 never indexes the table, because `!valid` is tested first.
    constexpr char32_t kLowest[] = {0, 0x80, 0x800, 0x10000};
    if (!valid || code < kLowest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      wide.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 here, giving the pair D83D DE00.
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(code));
    }
    i += extra + 1;
  }
  return wide;
}

}  // namespace platform::hardware
