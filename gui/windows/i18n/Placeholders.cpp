/*
 * Fills values into texts by plain search and replace, with ReplaceAll doing the work for every
 * variant. Names match literally, so braces around a placeholder stay in the text unless the name
 * includes them.
 */
#include "gui/windows/i18n/Placeholders.h"

#include "platform/text/Unicode.h"

namespace {

int ReplaceAll(std::u16string& text, std::u16string_view name, std::u16string_view value) {
  // An empty name matches at every position, so the loop below would never end.
  if (name.empty()) return 0;
  int replaced = 0;
  // Goes on behind the inserted value, so a value that contains the name is not replaced again.
  // "num of num" with 12 becomes "12 of 12" and returns 2.
  for (size_t at = text.find(name); at != std::u16string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
    ++replaced;
  }
  return replaced;
}

std::u16string Decimal(int number) { return platform::text::Utf8ToUtf16(std::to_string(number)); }

}  // namespace

void ReplacePlaceholder(std::u16string& text, std::u16string_view name, std::u16string_view value) {
  ReplaceAll(text, name, value);
}

int ReplacePlaceholderInt(std::u16string& text, std::u16string_view name, int number) {
  return ReplaceAll(text, name, Decimal(number));
}

void ReplacePlaceholderUtf8Name(std::u16string& text, std::string_view name, std::u16string_view value) {
  ReplaceAll(text, platform::text::Utf8ToUtf16(name), value);
}

int ReplacePlaceholderUtf8NameInt(std::u16string& text, std::string_view name, int number) {
  return ReplaceAll(text, platform::text::Utf8ToUtf16(name), Decimal(number));
}

// Works on a copy, leaving the caller's text unchanged for the next use.
std::u16string FormatPlaceholder(std::u16string_view text, std::string_view name, std::u16string_view value) {
  std::u16string copy(text);
  ReplacePlaceholderUtf8Name(copy, name, value);
  return copy;
}

std::u16string FormatPlaceholderInt(std::u16string_view text, std::string_view name, int number) {
  std::u16string copy(text);
  ReplacePlaceholderUtf8NameInt(copy, name, number);
  return copy;
}
