/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, pairing a reader of one form
 * with an appender of the other. Ill-formed input never stops a conversion; it turns into
 * replacement characters on the way. The appenders do not check their argument, so callers must
 * pass valid code points.
 */
#include "platform/text/Unicode.h"

namespace platform::text {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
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
    // U+1F600 leaves 0xF600, whose upper and lower ten bits give D83D and DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

bool DecodeUtf8(std::string_view text, size_t& i, char32_t& code_point) {
  code_point = kReplacementCharacter;
  // The first byte is always consumed, so a loop over the text moves on even when decoding fails.
  // `i` must be inside the text.
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) {
    code_point = lead;
    return true;
  }
  int trailing;
  char32_t c;
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF at once.
  unsigned char lower = 0x80, upper = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    c = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return false;
  }
  for (int k = 0; k < trailing; ++k) {
    if (i >= text.size()) return false;
    const auto next = static_cast<unsigned char>(text[i]);
    // The byte that does not fit is not consumed; the next call starts with it, so a valid
    // character after a broken sequence survives.
    if (next < lower || next > upper) return false;
    // The narrower range holds for the second byte only.
    lower = 0x80;
    upper = 0xBF;
    c = (c << 6) | (next & 0x3F);
    ++i;
  }
  code_point = c;
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  WalkUtf16(
      text, [&](char32_t c) { AppendUtf8(out, c); }, [&](char16_t) { AppendUtf8(out, kReplacementCharacter); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, as no sequence gives more UTF-16 units than it has bytes.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    // The result can be ignored because `c` is already U+FFFD on failure.
    DecodeUtf8(text, i, c);
    AppendUtf16(out, c);
  }
  return out;
}

std::u16string AsciiUpper(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

}  // namespace platform::text
