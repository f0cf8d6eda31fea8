/*
 * Finds a language's file, reads it into one shared dictionary and answers translations from it.
 * SetDirectory comes before LoadLanguage, which searches that folder, refills the dictionary and
 * then picks the plural rule. When no file is found, LoadLanguage returns before touching the
 * dictionary, so the texts loaded earlier stay in use.
 */
#include "gui/windows/i18n/Gettext.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cassert>

#include "common/Core/Logging.h"
#include "gui/windows/i18n/ClientPaths.h"
#include "platform/text/Unicode.h"

namespace {

constexpr char16_t kLanguageFileExtension[] = u".tkv";

int EnglishRule(int32_t n) { return n != 1 ? 1 : 0; }
int FrenchRule(int32_t n) { return n > 1 ? 1 : 0; }
int SingleFormRule(int32_t) { return 0; }
// Form 0 takes 1, 21 and 101 but not 11; form 1 takes 2 to 4 and 22 to 24 but not 12 to 14; the
// rest, such as 0, 5 and 11, take form 2.
int RussianRule(int32_t n) {
  if (n % 10 == 1 && n % 100 != 11) return 0;
  if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20)) return 1;
  return 2;
}

// Tests only that the path can be reached; a folder passes here and is refused when
// ReadLanguageFile opens it.
bool IsFile(const std::u16string& path) {
  struct stat status {};
  return stat(platform::text::Utf16ToUtf8(path).c_str(), &status) == 0;
}

}  // namespace

PluralRule PluralRuleForLanguage(std::string_view code) {
  if (code == "fr") return FrenchRule;
  if (code == "ru") return RussianRule;
  if (code == "ja" || code == "vi" || code == "zh_CN" || code == "zh_TW") return SingleFormRule;
  return EnglishRule;
}

Gettext& Gettext::Instance() {
  static Gettext instance;
  return instance;
}

bool Gettext::Lookup(std::u16string_view key, std::u16string& text) const {
  if (!dictionary_) return false;
  const auto found = dictionary_->find(std::u16string(key));
  // A missing key and an empty text end alike here, whereas Translate returns an empty text as it
  // stands.
  text = found == dictionary_->end() ? std::u16string() : found->second;
  return !text.empty();
}

std::u16string Gettext::Translate(std::u16string_view key) const {
  if (dictionary_) {
    const auto found = dictionary_->find(std::u16string(key));
    if (found != dictionary_->end()) return found->second;
  }
  return std::u16string(key);
}

std::u16string Gettext::Translate(std::string_view key) const { return Translate(platform::text::Utf8ToUtf16(key)); }

// Until a rule is set, English counting applies: 1 gives form 0, while 0 and 2 give form 1.
int Gettext::PluralIndex(int32_t count) const { return plural_rule_ ? plural_rule_(count) : EnglishRule(count); }

void Gettext::SetDirectory(const std::u16string& relative_path) {
  assert(!relative_path.empty());
  directory_ = MakePathRelativeToExecutable(relative_path);
}

bool Gettext::FindLanguageFile(const std::u16string& directory, const std::u16string& code, std::u16string& path) {
  const size_t separator = code.find(u'_');
  // A leading "_" would leave an empty language part to fall back to.
  if (separator == 0) return false;
  std::u16string candidate = BuildFilePath(directory, code, kLanguageFileExtension);
  if (!IsFile(candidate)) {
    // A code without "_" has no shorter form to try.
    if (separator == std::u16string::npos) return false;
    candidate = BuildFilePath(directory, code.substr(0, separator), kLanguageFileExtension);
    if (!IsFile(candidate)) return false;
  }
  path = candidate;
  return true;
}

bool Gettext::LoadLanguage(const std::u16string& code) {
  std::u16string path;
  if (!FindLanguageFile(directory_, code, path)) return false;
  // Emptied before reading, because ReadLanguageFile adds to what is there and would leave texts
  // of the previous language among the new ones.
  if (dictionary_) {
    dictionary_->clear();
  } else {
    dictionary_ = std::make_unique<LanguageDictionary>();
  }
  if (!ReadLanguageFile(path, *dictionary_)) {
    TARVO_LOGGER(logger);
    logger.Warning("cannot read %s; the texts stay in English", platform::text::Utf16ToUtf8(path).c_str());
    return false;
  }
  // Follows the requested code, not the file found: "zh_TW" keeps its single form even when the
  // "zh" file served it.
  plural_rule_ = PluralRuleForLanguage(platform::text::Utf16ToUtf8(code));
  return true;
}

void Gettext::ListLanguageFiles(std::vector<std::u16string>& names) const {
  names.clear();
  // With no directory set, the current working folder is listed.
  const std::string folder = platform::text::Utf16ToUtf8(directory_.empty() ? u"." : directory_);
  DIR* listing = opendir(folder.c_str());
  if (!listing) return;
  const std::string extension = platform::text::Utf16ToUtf8(kLanguageFileExtension);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Also skips a file named just ".tkv", which has no code before the extension.
    if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
    struct stat status {};
    if (stat((folder + "/" + name).c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
    names.push_back(platform::text::Utf8ToUtf16(name));
  }
  closedir(listing);
}

void Gettext::Clear() {
  if (dictionary_) dictionary_->clear();
}

void Gettext::ResetForTesting() {
  dictionary_.reset();
  directory_.clear();
  plural_rule_ = nullptr;
}
