#include "common/Core/Tools.h"

namespace tarvo::Core::Tools {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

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
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::string ConvertToUtf8(const char16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Decodes one UTF-8 sequence at `text[i]`, advancing `i` past it. Overlong
// forms, surrogates, values past U+10FFFF and truncated sequences give
// U+FFFD for each maximal ill-formed part, as the system converter does.
char32_t DecodeUtf8(const unsigned char* text, size_t length, size_t& i) {
  const unsigned char lead = text[i++];
  if (lead < 0x80) return lead;
  int trailing;
  char32_t c;
  char32_t lower = 0x80, upper = 0xBF;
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
    return kReplacement;
  }
  for (int k = 0; k < trailing; ++k) {
    if (i >= length) return kReplacement;
    const unsigned char next = text[i];
    if (next < lower || next > upper) return kReplacement;
    lower = 0x80;
    upper = 0xBF;
    c = (c << 6) | (next & 0x3F);
    ++i;
  }
  return c;
}

std::u16string ConvertToUtf16(const char* text, size_t length) {
  std::u16string out;
  out.reserve(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) AppendUtf16(out, DecodeUtf8(bytes, length, i));
  return out;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text) {
  if (!text) return {};
  return ConvertToUtf8(text, std::char_traits<char16_t>::length(text));
}

std::string Utf16StringToUtf8(const std::u16string& text) {
  return ConvertToUtf8(text.data(), text.size());
}

std::u16string Utf8ToUtf16(const char* text) {
  if (!text) return {};
  return ConvertToUtf16(text, std::char_traits<char>::length(text));
}

std::u16string Utf8StringToUtf16(const std::string& text) {
  return ConvertToUtf16(text.data(), text.size());
}

}  // namespace tarvo::Core::Tools
