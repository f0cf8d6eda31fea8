/*
 * Reads and writes dictionaries as a plain run of length-prefixed strings, key before text. The
 * file has no header or record count, so reading goes on until the end of the file or the first
 * string that cannot be read in full. ReadLengthPrefixedString and WriteLengthPrefixedString
 * mirror each other and must change together.
 */
#include "gui/windows/i18n/LanguageFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/Core/Logging.h"
#include "platform/text/Unicode.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Only regular files: a folder named like a language file opens for reading
// here but has nothing to read.
File OpenFile(const std::u16string& path, const char* mode) {
  File file(std::fopen(platform::text::Utf16ToUtf8(path).c_str(), mode));
  struct stat status {};
  // Checks the opened file itself rather than the path, so the answer belongs to the very file
  // that is read.
  if (file && (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))) file.reset();
  return file;
}

// Counts larger than any real text are read in pieces, so a damaged count
// ends in a short read instead of a huge allocation.
constexpr size_t kReadPiece = 64 * 1024;

}  // namespace

bool ReadLengthPrefixedString(std::FILE* file, std::u16string& text) {
  uint8_t count_bytes[4];
  if (std::fread(count_bytes, 1, sizeof(count_bytes), file) != sizeof(count_bytes)) return false;
  // The bytes 05 01 00 00 give 5 + 256 = 261. The last byte is widened to unsigned first, as
  // shifting it by 24 could reach the sign bit of an int.
  const uint32_t count = count_bytes[0] | (count_bytes[1] << 8) | (count_bytes[2] << 16) |
                         (static_cast<uint32_t>(count_bytes[3]) << 24);
  std::string bytes;
  while (bytes.size() < count) {
    // A count of 100000 is read as 65536 and then 34464 bytes.
    const size_t piece = std::min<size_t>(kReadPiece, count - bytes.size());
    const size_t start = bytes.size();
    bytes.resize(start + piece);
    if (std::fread(bytes.data() + start, 1, piece, file) != piece) return false;
  }
  const size_t zero = bytes.find('\0');
  // All announced bytes have been consumed by now, so cutting the text does not shift the start of
  // the next string.
  if (zero != std::string::npos) bytes.resize(zero);
  text = platform::text::Utf8ToUtf16(bytes);
  return true;
}

bool ReadLanguageFile(const std::u16string& path, LanguageDictionary& dictionary) {
  File file = OpenFile(path, "rb");
  if (!file) return false;
  std::u16string key;
  std::u16string text;
  // Looks one byte ahead and puts it back, which tells a proper end between records from a record
  // cut short.
  for (int next = std::fgetc(file.get()); next != EOF; next = std::fgetc(file.get())) {
    std::ungetc(next, file.get());
    if (!ReadLengthPrefixedString(file.get(), key) || !ReadLengthPrefixedString(file.get(), text)) {
      TARVO_LOGGER(logger);
      logger.Warning("%s is damaged after %zu texts; the others stay in English",
                     platform::text::Utf16ToUtf8(path).c_str(), dictionary.size());
      break;
    }
    // Stored only after both strings were read, so a key without its text never enters the
    // dictionary.
    dictionary[key] = text;
  }
  return true;
}

bool WriteLengthPrefixedString(std::FILE* file, const std::u16string& text) {
  const std::string bytes = platform::text::Utf16ToUtf8(text);
  const auto count = static_cast<uint32_t>(bytes.size());
  const uint8_t count_bytes[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                  static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  return std::fwrite(count_bytes, 1, sizeof(count_bytes), file) == sizeof(count_bytes) &&
         std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool WriteLanguageFile(const std::u16string& path, const LanguageDictionary& dictionary) {
  File file = OpenFile(path, "wb");
  if (!file) return false;
  bool written = true;
  for (const auto& [key, text] : dictionary) {
    // After the first failure nothing more is written, but the file is still closed below.
    written = written && WriteLengthPrefixedString(file.get(), key) && WriteLengthPrefixedString(file.get(), text);
  }
  // Closed by hand because buffered bytes may fail to be written only now; release keeps
  // FileCloser from closing it a second time.
  return std::fclose(file.release()) == 0 && written;
}
