#pragma once

#include <string>
#include <string_view>

// Named placeholders ("{num}", "{email}") filled into translated texts.
// Every non-overlapping occurrence is replaced, left to right, with exact
// case; an empty name changes nothing. Narrow names are ASCII.

void ReplacePlaceholder(std::u16string& text, std::u16string_view name, std::u16string_view value);
// Returns how many occurrences were replaced.
int ReplacePlaceholderInt(std::u16string& text, std::u16string_view name, int number);
void ReplacePlaceholderUtf8Name(std::u16string& text, std::string_view name, std::u16string_view value);
int ReplacePlaceholderUtf8NameInt(std::u16string& text, std::string_view name, int number);

// The same on a copy.
std::u16string FormatPlaceholder(std::u16string_view text, std::string_view name, std::u16string_view value);
std::u16string FormatPlaceholderInt(std::u16string_view text, std::string_view name, int number);
