#pragma once

#include <string>
#include <string_view>

// UTF-8 and UTF-16 code points, for every layer that converts between the
// programs' UTF-8 and the UTF-16 of the system's interfaces. Ill-formed input
// becomes U+FFFD, one for each maximal ill-formed part, as the system's own
// converter does.
namespace platform::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

inline bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t code_point);
void AppendUtf16(std::u16string& out, char32_t code_point);

// Decodes the sequence at text[i] and moves `i` past it. False when it is
// ill-formed (overlong, a surrogate, past U+10FFFF, cut short); `i` then
// moves past the ill-formed part and `code_point` is U+FFFD.
bool DecodeUtf8(std::string_view text, size_t& i, char32_t& code_point);

// Calls `point` with each code point of the text and `unpaired` with each
// lone surrogate.
template <typename Point, typename Unpaired>
void WalkUtf16(std::u16string_view text, Point point, Unpaired unpaired) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      point(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      unpaired(static_cast<char16_t>(c));
    } else {
      point(c);
    }
  }
}

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// The text with a-z made A-Z (what Windows' case-blind compares of ids,
// GUIDs and key names amount to); other characters stay.
std::u16string AsciiUpper(std::u16string text);

}  // namespace platform::text
