/*
 * Reads the FileVersion text from a file's version record and orders two such texts by their
 * numbers. CompareVersions parses both sides with ParseVersion and lets the first differing number
 * decide.
 */
#include "setup/driver-setup/FileVersion.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/machine/MachineRoot.h"
#include "platform/resources/FileVersion.h"
#include "platform/text/Unicode.h"

namespace rigwell {

bool GetFileVersionString(const std::u16string& path, std::string& version) {
  platform::resources::FileVersionInfo info;
  if (!platform::resources::ReadFileVersionInfo(platform::LocalPath(path), info)) return false;
  // The first language and code page of the translation table.
  const std::string table = platform::text::Utf16ToUtf8(info.language);
  unsigned language = 0;
  unsigned code_page = 0;
  // Eight hex digits are needed, four for each number: "040904b0" gives 0x0409 and 0x04b0.
  if (table.size() != 8 || std::sscanf(table.c_str(), "%4x%4x", &language, &code_page) != 2) return false;
  char query[64];
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\FileVersion", language, code_page);
  std::u16string text;
  if (!platform::resources::QueryFileVersionString(info, platform::text::Utf8ToUtf16(query), text)) return false;
  version = platform::text::Utf16ToUtf8(text);
  return true;
}

bool ParseVersion(const std::string& text, VersionNumbers& numbers) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string::npos) {
      if (start == text.size()) return false;
      pieces.push_back(text.substr(start));
      break;
    }
    if (dot > start) pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  // Checked before anything is stored, so five pieces leave `numbers` untouched and the index
  // below stays under 4.
  if (pieces.size() > 4) return false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int number = std::atoi(pieces[i].c_str());
    if (number < 0) return false;
    numbers[i] = static_cast<uint32_t>(number);
  }
  return true;
}

int CompareVersions(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  VersionNumbers first{};
  VersionNumbers second{};
  ParseVersion(a, first);
  ParseVersion(b, second);
  for (size_t i = 0; i < first.size(); ++i) {
    // Numbers are compared, not characters, so "2.10" is above "2.9".
    if (first[i] != second[i]) return first[i] < second[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace rigwell
