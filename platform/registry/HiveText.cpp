/*
 * Converts names between UTF-16 and UTF-8 in two ways, a lossless escaped form and a plain form
 * that substitutes U+FFFD. Both share the same walkers: one joins surrogate pairs into code points
 * and singles out lone ones, the other decodes one strict UTF-8 sequence at a time. They differ
 * only in what they do with input that has no proper encoding.
 */
#include "platform/registry/HiveText.h"

#include <cstdint>
#include <cstdio>

namespace platform::registry::internal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Picks the shortest of the four lengths and spreads the bits over a lead byte and 6-bit
// continuation bytes: U+20AC becomes E2 82 AC. The caller must not pass a surrogate, which would
// come out as ill-formed UTF-8.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // For U+1F600 this leaves 0xF600; its upper ten bits give D83D and its lower ten DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// Walks UTF-16 text as code points; `unpaired` is called for a lone
// surrogate, `point` for everything else.
template <typename Point, typename Unpaired>
void WalkUtf16(std::u16string_view text, Point point, Unpaired unpaired) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // Undoes the split in AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      point(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      unpaired(static_cast<char16_t>(c));
    } else {
      point(c);
    }
  }
}

// One UTF-8 sequence at text[i]; false (i unchanged) when ill-formed.
bool DecodeUtf8(std::string_view text, size_t& i, char32_t& c) {
  // The caller guarantees that i is inside the text.
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    c = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    // The minimum is the smallest code point that needs this length. It rejects overlong forms
    // such as C0 80, which would decode to 0.
    length = 2, minimum = 0x80, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, c = lead & 0x07;
  } else {
    return false;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is not read past it.
  if (i + length > text.size()) return false;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return false;
    c = (c << 6) | (next & 0x3F);
  }
  // Surrogates are refused as UTF-8, which leaves the "%uXXXX" escape as the only way to write a
  // lone one.
  if (c < minimum || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) return false;
  i += length;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads exactly `digits` characters from the front and ignores what follows, so callers can pass
// the whole rest of the text.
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
        // The percent sign starts an escape and must be escaped itself; a raw line break would
        // split the line in the hive file.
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
      // The letter u is no hex digit, so "%uD800" cannot be confused with a two-digit escape such
      // as "%25".
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        if (!ParseHex(text.substr(i + 2), 4, number)) return false;
        name += static_cast<char16_t>(number);
        i += 6;
      } else {
        // The substr start is at most the text's length, so a percent sign at the very end gives
        // an empty view and a clean failure, not an exception.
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

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  WalkUtf16(
      text, [&](char32_t c) { AppendUtf8(out, c); }, [&](char16_t) { AppendUtf8(out, kReplacement); });
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    if (!DecodeUtf8(text, i, c)) {
      c = kReplacement;
      // Moves on by a single byte, so decoding resumes at the next possible lead byte and the loop
      // always ends. A cut-off E2 82 gives two replacement characters.
      ++i;
    }
    AppendUtf16(out, c);
  }
  return out;
}

}  // namespace platform::registry::internal
