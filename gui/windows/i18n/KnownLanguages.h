#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The client's user-interface languages, named by their Windows language
// identifier (what the LangId preference stores), by the code of their
// language file ("zh_CN") and by their own name.
using LanguageId = uint32_t;

bool IsKnownLanguage(LanguageId id);
// False for English, whose texts are built in, and for unknown ids.
bool IsTranslatedLanguage(LanguageId id);
// Empty for unknown ids.
std::u16string LanguageCodeOf(LanguageId id);
std::u16string LanguageNativeName(LanguageId id);
// "de", "DE", "zh-cn", "ZH_cn", "zhtw" and "ptbr" are understood; 0 when the
// code names no known language.
LanguageId LanguageIdFromCode(std::u16string_view code);
