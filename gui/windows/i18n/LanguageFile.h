#pragma once

#include <cstdio>
#include <map>
#include <string>

// A language file (".tkv"): records to the end of the file, each a key
// string then a text string; a string is a 4-byte little-endian byte count
// and that many bytes of UTF-8.
using LanguageDictionary = std::map<std::u16string, std::u16string>;

// Reads records into the dictionary (a later key replaces an earlier one)
// until the first string that is cut short or damaged; the records before it
// stay. False only when the file cannot be opened.
bool ReadLanguageFile(const std::u16string& path, LanguageDictionary& dictionary);
// False when fewer bytes than announced are left; the text ends at the first
// zero byte.
bool ReadLengthPrefixedString(std::FILE* file, std::u16string& text);

// False when the file cannot be created.
bool WriteLanguageFile(const std::u16string& path, const LanguageDictionary& dictionary);
bool WriteLengthPrefixedString(std::FILE* file, const std::u16string& text);
