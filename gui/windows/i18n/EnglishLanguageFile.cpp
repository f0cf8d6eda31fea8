/*
 * Walks the ids from 0 to kStringIdCount - 1 and files each English text under its id's name.
 */
#include "gui/windows/i18n/EnglishLanguageFile.h"

#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"

LanguageDictionary EnglishDictionary() {
  LanguageDictionary dictionary;
  for (int id = 0; id < kStringIdCount; ++id) {
    dictionary[platform::text::Utf8ToUtf16(StringIdName(id))] = std::u16string(EnglishText(id));
  }
  return dictionary;
}
