/*
 * Answers questions about languages from one constant table, searched from the top by id or by
 * code. LanguageIdFromCode first brings a code into the table's spelling, then tries the table and
 * after it the short list of codes without a separator. An unknown id or code yields false, an
 * empty string or 0.
 */
#include "gui/windows/i18n/KnownLanguages.h"

#include <cassert>

namespace {

struct KnownLanguage {
  LanguageId id;
  std::u16string_view code;
  std::u16string_view native_name;
  bool translated;
};

// Codes must be spelled with a lower-case language, "_" and an upper-case region, because
// LanguageIdFromCode compares its normalized key exactly.
constexpr KnownLanguage kLanguages[] = {
    {1033, u"en", u"English", false},       {1031, u"de", u"Deutsch", true},
    {3082, u"es", u"Español", true},        {1036, u"fr", u"Français", true},
    {1040, u"it", u"Italiano", true},       {1041, u"ja", u"日本語", true},
    {2070, u"pt", u"Português", true},      {1049, u"ru", u"Русский", true},
    {1066, u"vi", u"Tiếng Việt", true},     {2052, u"zh_CN", u"中文", true},
    {1028, u"zh_TW", u"正體中文", true},
};

// Codes written without a separator that still name a regional language.
struct FlatCode {
  std::u16string_view flat;
  LanguageId id;
};
constexpr FlatCode kFlatCodes[] = {{u"ptbr", 2070}, {u"zhcn", 2052}, {u"zhtw", 1028}};

// The pointer leads into the constant table, so it stays valid; null means an unknown id.
const KnownLanguage* Find(LanguageId id) {
  for (const KnownLanguage& language : kLanguages) {
    if (language.id == id) return &language;
  }
  return nullptr;
}

// Changes ASCII letters only and does not depend on the locale.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

bool IsSeparator(char16_t c) { return c == u'-' || c == u'_'; }

}  // namespace

bool IsKnownLanguage(LanguageId id) { return Find(id) != nullptr; }

bool IsTranslatedLanguage(LanguageId id) {
  const KnownLanguage* language = Find(id);
  return language && language->translated;
}

std::u16string LanguageCodeOf(LanguageId id) {
  const KnownLanguage* language = Find(id);
  return language ? std::u16string(language->code) : std::u16string();
}

std::u16string LanguageNativeName(LanguageId id) {
  const KnownLanguage* language = Find(id);
  assert(language);
  return language ? std::u16string(language->native_name) : std::u16string();
}

LanguageId LanguageIdFromCode(std::u16string_view code) {
  size_t separator = 0;
  while (separator < code.size() && !IsSeparator(code[separator])) ++separator;
  std::u16string key;
  std::u16string flat;
  if (separator == code.size()) {
    for (char16_t c : code) key += Lower(c);
    flat = key;
  } else {
    // Refuses a language part shorter than two characters, as in "_de" or "x-y".
    if (separator < 2) return 0;
    for (size_t i = 0; i < separator; ++i) key += Lower(code[i]);
    std::u16string region;
    for (size_t i = separator + 1; i < code.size(); ++i) region += Upper(code[i]);
    // "ZH-cn" becomes "zh_CN"; with nothing after the separator, "de-" becomes plain "de".
    if (!region.empty()) key += u"_" + region;
    // Unlike the key, this form keeps its case: "pt-br" gives "ptbr" and is found among the flat
    // codes, while "pt-BR" gives "ptBR" and is not.
    for (char16_t c : code) {
      if (!IsSeparator(c)) flat += c;
    }
  }
  for (const KnownLanguage& language : kLanguages) {
    if (language.code == key) return language.id;
  }
  for (const FlatCode& special : kFlatCodes) {
    if (special.flat == flat) return special.id;
  }
  return 0;
}
