/*
 * Finds a version record by scanning a file's raw bytes for a marker, without loading it as a
 * module, and answers queries on what was found. The record's texts turn from UTF-8 into UTF-16
 * while parsing; a query then wraps them in a temporary VersionResource, so that path matching
 * stays in QueryVersionString.
 */
#include "platform/resources/FileVersion.h"

#include <fstream>
#include <iterator>

#include "platform/resources/VersionResource.h"
#include "platform/text/Unicode.h"

namespace platform::resources {
namespace {

// Kept apart in this program's own data, so that only a record holds the
// whole marker.
constexpr char kMarkerStart[] = "VELMORA-FILE";
constexpr char kMarkerEnd[] = "-VERSION";

// Reads the NUL-terminated text at `at`; false when the data ends first.
bool NextText(const std::string& data, size_t& at, std::string& text) {
  const size_t end = data.find('\0', at);
  if (end == std::string::npos) return false;
  text = data.substr(at, end - at);
  at = end + 1;
  return true;
}

// `at` must be just past the marker's NUL. `info` is assigned only on success, so a rejected
// candidate leaves it as it was.
bool ParseRecord(const std::string& data, size_t at, FileVersionInfo& info) {
  std::string language;
  if (!NextText(data, at, language) || language.size() != 8) return false;
  FileVersionInfo parsed{text::Utf8ToUtf16(language), {}};
  // An empty name is the closing NUL of the record. A name whose value is cut off rejects the
  // whole record.
  for (std::string name; NextText(data, at, name) && !name.empty();) {
    std::string value;
    if (!NextText(data, at, value)) return false;
    parsed.strings.emplace_back(text::Utf8ToUtf16(name), text::Utf8ToUtf16(value));
  }
  if (parsed.strings.empty()) return false;
  info = std::move(parsed);
  return true;
}

}  // namespace

std::string FileVersionRecord(std::string_view file_version) {
  std::string record = std::string(kMarkerStart) + kMarkerEnd;
  record += '\0';
  record += "040904b0";
  record += '\0';
  record += "FileVersion";
  record += '\0';
  record += file_version;
  record += '\0';
  // This second NUL reads back as an empty name, which ends the pairs.
  record += '\0';
  return record;
}

bool ReadFileVersionInfo(const std::string& local_path, FileVersionInfo& info) {
  std::ifstream file(local_path, std::ios::binary);
  if (!file) return false;
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string marker = std::string(kMarkerStart) + kMarkerEnd;
  marker += '\0';
  // A marker without a parsable record behind it is passed over, and the search resumes one byte
  // further on.
  for (size_t at = data.find(marker); at != std::string::npos; at = data.find(marker, at + 1)) {
    if (ParseRecord(data, at + marker.size(), info)) return true;
  }
  return false;
}

bool QueryFileVersionString(const FileVersionInfo& info, std::u16string_view path, std::u16string& value) {
  std::vector<VersionString> strings;
  // Bound by reference: the pointers borrow from `info`, and copies would leave them dangling
  // after each turn.
  for (const auto& [name, text] : info.strings) strings.push_back({name.c_str(), text.c_str()});
  const VersionResource resource{kVersionResourceMagic, info.language.c_str(), strings.data(),
                                 static_cast<uint32_t>(strings.size())};
  return QueryVersionString(resource, path, value);
}

}  // namespace platform::resources
