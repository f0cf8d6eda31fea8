#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every text the client shows, named by its position in one table.
enum StringId : int {
#define STRING_ID(name, english) name,
#include "gui/windows/i18n/StringTable.inc"
#undef STRING_ID
  kStringIdCount
};

// The ASCII name of the id ("IDS_APP_NAME") and its built-in English text.
// An index outside the table gives empty views rather than reading past it.
std::string_view StringIdName(int index);
std::u16string_view EnglishText(int index);

// The translation of the id when the loaded language has a non-empty one,
// else its English text.
std::u16string TranslateId(int index);
std::u16string TranslateIdWithFallback(std::string_view id_name, int index);
// The plural id's text when the language's plural form of `count` is not 0,
// else the singular id's; the caller fills "{num}".
std::u16string TranslatePluralId(int count, int singular_index, int plural_index);
