#pragma once

// The version record of a file that is not loaded, as GetFileVersionInfoW
// reads it: driver images carry one in their data, written by
// VELMORA_FILE_VERSION_RECORD(u8"2.6.2.0") once in one of their sources.
// The record is the marker "VELMORA-FILE-VERSION", a NUL, the table name
// ("040904b0"), a NUL, then pairs of name and value, each NUL-terminated,
// and one more NUL, all UTF-8.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::resources {

struct FileVersionInfo {
  std::u16string language;  // the string table, such as u"040904b0"
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

// The record's bytes for a file version (the table "040904b0" with
// "FileVersion"); what tests write into made-up driver files.
std::string FileVersionRecord(std::string_view file_version);

// The first well-formed record in the file; false when the file cannot be
// read or holds none.
bool ReadFileVersionInfo(const std::string& local_path, FileVersionInfo& info);

// Like VerQueryValueW with "\StringFileInfo\<table>\<name>" on the record.
bool QueryFileVersionString(const FileVersionInfo& info, std::u16string_view path, std::u16string& value);

}  // namespace platform::resources

#define VELMORA_FILE_VERSION_RECORD(file_version)                                       \
  extern "C" __attribute__((visibility("default"), used))                              \
  const char velmora_file_version_record[] = "VELMORA-FILE-VERSION\0" "040904b0\0"     \
                                             "FileVersion\0" file_version "\0"
