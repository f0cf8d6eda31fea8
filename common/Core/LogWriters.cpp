/*
 * Formats each log line into a stack buffer, writes it to a stdio stream and counts the bytes, so
 * that the rotating variant knows when to shift its files. Writing holds the lock shared, while
 * replacing or closing the stream holds it exclusively, so no thread writes to a stream that is
 * being closed. A file that can't be opened leaves the stream null, and lines are then dropped
 * without an error.
 */
#include "common/Core/LogWriters.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"

namespace tarvo::Core::Logging {
namespace {

constexpr size_t kLineSize = 16384;

// Each text is three characters wide, blanks included, so the columns behind it stay aligned.
const char* LevelText(int level) {
  switch (level) {
    case kError: return "ERR";
    case kWarning: return "WAR";
    case kInfo:
    case kDebug:
    case kTrace: return "   ";
    default: return "???";
  }
}

// Local time with milliseconds, 19 characters: 20261216.201530.042
void FormatLocalTime(char (&text)[40]) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  std::snprintf(text, sizeof text, "%04d%02d%02d.%02d%02d%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_nsec / 1000000 % 1000));
}

// Clamped because the byte counter is 32 bits wide. A failed fstat counts as an empty file.
int32_t FileSize(FILE* stream) {
  struct stat info;
  if (fstat(fileno(stream), &info) != 0) return 0;
  return static_cast<int32_t>(std::min<off_t>(info.st_size, INT32_MAX));
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

// Takes no lock, so no other thread may still be inside VPrintf; a writer given to AddWriter must
// therefore not be deleted.
FileWriter::~FileWriter() { CloseStream(); }

// The caller holds the lock exclusively, except in the destructor. Clearing both fields makes a
// second call harmless.
void FileWriter::CloseStream() {
  if (stream_ && owns_stream_) fclose(stream_);
  stream_ = nullptr;
  owns_stream_ = false;
}

void FileWriter::Attach(FILE* stream) {
  std::unique_lock lock(lock_);
  CloseStream();
  stream_ = stream;
  // The standard streams belong to the whole process and are not closed here; another stream
  // passes into the writer's ownership.
  owns_stream_ = stream != stdout && stream != stderr;
  bytes_written_ = 0;
}

void FileWriter::Open(const std::string& path) {
  std::unique_lock lock(lock_);
  CloseStream();
  stream_ = fopen(path.c_str(), "ae");
  owns_stream_ = stream_ != nullptr;
  bytes_written_ = stream_ ? FileSize(stream_) : 0;
}

void FileWriter::VPrintf(int level, const char* function, const char* format, va_list arguments) {
  const std::string thread_name = Tools::GetThreadName();
  const uint8_t counter = WorkLoop::GetCurrentOpCounter();

  char time_text[40];
  FormatLocalTime(time_text);
  char line[kLineSize];
  // Columns are time 19, level 3, thread 38, counter 2 and function 50, each followed by a blank,
  // so the message starts at offset 117. Longer thread or function names are not cut and push it
  // to the right. Counter 0 prints as "--".
  const int header = counter != 0
      ? std::snprintf(line, sizeof line, "%s %s %38s %.2hhX %-50s ", time_text, LevelText(level),
                      thread_name.c_str(), counter, function)
      : std::snprintf(line, sizeof line, "%s %s %38s -- %-50s ", time_text, LevelText(level),
                      thread_name.c_str(), function);
  // Without this return the subtraction below could wrap around; past it at least one byte is left
  // for the message.
  if (header < 0 || static_cast<size_t>(header) >= sizeof line - 2) return;

  // The message takes what is left but the line feed and the terminator:
  // a full line is 16,383 bytes with its line feed.
  const size_t room = sizeof line - 2 - header;
  // vsnprintf returns the untruncated length, hence the min below. With a header of 117 and a
  // message of 20,000, room is 16,265 and the line ends at 16,383 bytes.
  const int message = std::vsnprintf(line + header, room + 1, format, arguments);
  if (message < 0) return;
  size_t length = header + std::min(static_cast<size_t>(message), room);
  line[length++] = '\n';

  // Shared is enough: stdio locks the stream during each call, so one fwrite per line keeps lines
  // whole.
  std::shared_lock lock(lock_);
  if (!stream_) return;
  if (fwrite(line, 1, length, stream_) == length) bytes_written_ += static_cast<int32_t>(length);
  // Flushed under the lock, so a rotation that asks for the file's size sees the line.
  fflush(stream_);
}

RotatingFileWriter::RotatingFileWriter(const std::string& folder, const std::string& base_name,
                                       const std::string& extension, int32_t maximum_size, int32_t file_count)
    : folder_(folder),
      base_name_(base_name),
      extension_(extension),
      maximum_size_(maximum_size),
      file_count_(file_count) {
  Open(FilePath(0));
  // Reaching the maximum is enough here, while VPrintf rotates only beyond it.
  if (bytes_written_ >= maximum_size_) Rotate();
}

std::string RotatingFileWriter::FilePath(int number) const {
  const std::string name =
      number == 0 ? base_name_ + extension_ : base_name_ + "." + std::to_string(number) + extension_;
  return (std::filesystem::path(folder_) / name).string();
}

void RotatingFileWriter::VPrintf(int level, const char* function, const char* format, va_list arguments) {
  // The base method releases its shared lock before returning; asking for the exclusive lock while
  // still holding it would deadlock. The line that crosses the limit stays in the old file.
  FileWriter::VPrintf(level, function, format, arguments);
  if (bytes_written_ > maximum_size_) {
    std::unique_lock lock(lock_);
    // Another thread's line may have rotated already while this one waited.
    if (stream_ && bytes_written_ <= maximum_size_ && FileSize(stream_) < maximum_size_) return;
    RotateLocked();
  }
}

void RotatingFileWriter::Rotate() {
  std::unique_lock lock(lock_);
  RotateLocked();
}

void RotatingFileWriter::RotateLocked() {
  CloseStream();
  // Runs from the highest number down so that each target is free before the rename. With a count
  // of 3: 3 is removed, then 2 becomes 3, 1 becomes 2 and 0 becomes 1. With a count of 0 nothing
  // is shifted and file 0 is just emptied below.
  for (int number = file_count_; number >= 1; --number) {
    if (FileExists(FilePath(number))) std::remove(FilePath(number).c_str());
    if (FileExists(FilePath(number - 1))) std::rename(FilePath(number - 1).c_str(), FilePath(number).c_str());
  }
  // A failed rename leaves file 0 in place: empty it and reuse it.
  if (FileExists(FilePath(0))) {
    if (FILE* truncated = fopen(FilePath(0).c_str(), "we")) fclose(truncated);
  }
  stream_ = fopen(FilePath(0).c_str(), "ae");
  owns_stream_ = stream_ != nullptr;
  // Read from the file instead of set to 0, so that content left by a failed truncation still
  // counts.
  bytes_written_ = stream_ ? FileSize(stream_) : 0;
}

FileWriter* GetStderrWriter() {
  // Never freed, so it can still be used while static objects are destroyed.
  static FileWriter* writer = [] {
    auto* made = new FileWriter;
    made->Attach(stderr);
    return made;
  }();
  return writer;
}

RotatingFileWriter* CreateRotatingFileWriter(const std::string& folder, const std::string& base_name,
                                             const std::string& extension, int32_t maximum_size,
                                             int32_t file_count) {
  return new RotatingFileWriter(folder, base_name, extension, maximum_size, file_count);
}

RotatingFileWriter* CreateRotatingFileWriterForPath(const std::string& path, int32_t maximum_size,
                                                    int32_t file_count) {
  // Only the last extension is split off: "a.b.log" gives "a.b" and ".log". A path without a
  // folder stays relative to the working directory.
  const std::filesystem::path file(path);
  return CreateRotatingFileWriter(file.parent_path().string(), file.stem().string(), file.extension().string(),
                                  maximum_size, file_count);
}

}  // namespace tarvo::Core::Logging
