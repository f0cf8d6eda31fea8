#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>
#include <string>

// The sinks of the logging registry: standard error, an append-only file and
// a file that rotates by size. Lines are formatted outside the writer's lock
// and written with one stream call each, so lines of many threads never mix.
namespace tarvo::Core::Logging {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void VPrintf(int level, const char* function, const char* format, va_list arguments) = 0;
};

class FileWriter : public Writer {
 public:
  FileWriter() = default;
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Closes the current stream and adopts `stream`; bytes written restart at 0.
  void Attach(FILE* stream);
  // Closes the current stream and opens `path` for appending; bytes written
  // start at the file's size (0 when it could not be opened).
  void Open(const std::string& path);

  void VPrintf(int level, const char* function, const char* format, va_list arguments) override;

  int32_t bytes_written() const { return bytes_written_.load(); }

 protected:
  void CloseStream();

  std::shared_mutex lock_;
  FILE* stream_ = nullptr;
  std::atomic<int32_t> bytes_written_{0};
  bool owns_stream_ = false;
};

class RotatingFileWriter : public FileWriter {
 public:
  // Opens file number 0; rotates at once when it already holds at least
  // `maximum_size` bytes.
  RotatingFileWriter(const std::string& folder, const std::string& base_name, const std::string& extension,
                     int32_t maximum_size, int32_t file_count);

  void VPrintf(int level, const char* function, const char* format, va_list arguments) override;

  // Shifts every numbered file up by one, drops the highest and starts a new
  // file number 0, whatever the size of file 0.
  void Rotate();

  // "daemon.log" for 0, "daemon.3.log" for 3, inside the folder.
  std::string FilePath(int number) const;

 private:
  // Rotate with the lock held exclusively.
  void RotateLocked();

  std::string folder_;
  std::string base_name_;
  std::string extension_;
  int32_t maximum_size_;
  int32_t file_count_;
};

// The process-wide writer on standard error, made on the first call.
FileWriter* GetStderrWriter();
RotatingFileWriter* CreateRotatingFileWriter(const std::string& folder, const std::string& base_name,
                                             const std::string& extension, int32_t maximum_size,
                                             int32_t file_count);
// Splits "/data/daemon.log" into folder, "daemon" and ".log".
RotatingFileWriter* CreateRotatingFileWriterForPath(const std::string& path, int32_t maximum_size,
                                                    int32_t file_count);

}  // namespace tarvo::Core::Logging
