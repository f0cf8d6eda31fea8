// A language file (".tkv") as the client reads it from its folder, and the
// placeholders then filled into each text it gave.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gui/windows/i18n/LanguageFile.h"
#include "gui/windows/i18n/Placeholders.h"
#include "platform/text/Unicode.h"
#include "testing/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = velmora::fuzz::ScratchFolder() + "/fuzz.tkv";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  LanguageDictionary dictionary;
  ReadLanguageFile(platform::text::Utf8ToUtf16(path), dictionary);
  for (auto& [key, text] : dictionary) {
    ReplacePlaceholderUtf8NameInt(text, "num", 12);
    ReplacePlaceholder(text, key, u"{email}");
  }
  return 0;
}
