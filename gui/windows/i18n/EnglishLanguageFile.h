#pragma once

#include "gui/windows/i18n/LanguageFile.h"

// Every id name with its built-in English text: the complete dictionary a
// translator starts a language file from.
LanguageDictionary EnglishDictionary();
