// velmora-write-english <path>: writes the English language file, which
// holds every id of the client with its built-in text.
#include <cstdio>

#include "gui/windows/i18n/EnglishLanguageFile.h"
#include "platform/text/Unicode.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-write-english <path of en.tkv>\n");
    return 2;
  }
  if (!WriteLanguageFile(platform::text::Utf8ToUtf16(argv[1]), EnglishDictionary())) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
