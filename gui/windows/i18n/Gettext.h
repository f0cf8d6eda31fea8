#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/windows/i18n/LanguageFile.h"

// Which of a counted text's forms a count takes in a language.
using PluralRule = std::function<int(int32_t)>;

// The rule of a language code ("ru", "zh_CN", exact case); codes without a
// rule of their own get the English one.
PluralRule PluralRuleForLanguage(std::string_view code);

// The one translator of the client: a dictionary read from a language file
// and the plural rule of its language. Without a loaded file every text is
// the built-in English one. No lock: loading and clearing must not run while
// another thread translates.
class Gettext {
 public:
  static Gettext& Instance();

  // False when nothing is loaded, the key is missing or its text is empty.
  bool Lookup(std::u16string_view key, std::u16string& text) const;
  // The dictionary text, or the key itself.
  std::u16string Translate(std::u16string_view key) const;
  std::u16string Translate(std::string_view key) const;
  int PluralIndex(int32_t count) const;

  // The language files' folder, relative to the program's folder.
  void SetDirectory(const std::u16string& relative_path);
  const std::u16string& directory() const { return directory_; }
  // The file of the code, or of its part before the first "_"
  // ("zh_TW" falls back to "zh").
  static bool FindLanguageFile(const std::u16string& directory, const std::u16string& code, std::u16string& path);
  // A damaged file loads up to its first damaged record; a file that cannot
  // be read leaves the dictionary empty, which shows the English texts.
  bool LoadLanguage(const std::u16string& code);
  // The names ("de.tkv") of the folder's language files.
  void ListLanguageFiles(std::vector<std::u16string>& names) const;
  void Clear();

  // Tests start from the state of a fresh program.
  void ResetForTesting();

 private:
  std::unique_ptr<LanguageDictionary> dictionary_;
  std::u16string directory_;
  PluralRule plural_rule_;
};
