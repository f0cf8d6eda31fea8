/*
 * Expands one table twice, into names and English texts in the same order, so that an id indexes
 * both. A translation is looked up by the id's name, and the English text at the same index
 * answers when that lookup fails.
 */
#include "gui/windows/i18n/StringIds.h"

#include <cassert>

#include "gui/windows/i18n/Gettext.h"
#include "platform/text/Unicode.h"

namespace {

constexpr std::string_view kNames[] = {
#define STRING_ID(name, english) #name,
#include "gui/windows/i18n/StringTable.inc"
#undef STRING_ID
};

constexpr std::u16string_view kEnglish[] = {
#define STRING_ID(name, english) english,
#include "gui/windows/i18n/StringTable.inc"
#undef STRING_ID
};

// InTable checks one bound for both arrays, so both must have exactly that many rows.
static_assert(std::size(kNames) == kStringIdCount && std::size(kEnglish) == kStringIdCount);

bool InTable(int index) {
  const bool in_table = index >= 0 && index < kStringIdCount;
  assert(in_table);
  return in_table;
}

}  // namespace

std::string_view StringIdName(int index) { return InTable(index) ? kNames[index] : std::string_view(); }

std::u16string_view EnglishText(int index) { return InTable(index) ? kEnglish[index] : std::u16string_view(); }

std::u16string TranslateId(int index) { return TranslateIdWithFallback(StringIdName(index), index); }

std::u16string TranslateIdWithFallback(std::string_view id_name, int index) {
  std::u16string text;
  if (Gettext::Instance().Lookup(platform::text::Utf8ToUtf16(id_name), text)) return text;
  return std::u16string(EnglishText(index));
}

std::u16string TranslatePluralId(int count, int singular_index, int plural_index) {
  // Russian forms 1 (count 2) and 2 (count 5) both take the plural id.
  return TranslateId(Gettext::Instance().PluralIndex(count) != 0 ? plural_index : singular_index);
}
