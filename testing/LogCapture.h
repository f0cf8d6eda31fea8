#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/LogWriters.h"

namespace velmora::test {

// Keeps every log line of channel 0 (also echoed to standard error) so that
// tests can look for the lines the code must write, and wait for lines that
// another thread writes.
class LogCapture : public tarvo::Core::Logging::Writer {
 public:
  struct Line {
    int level;
    std::string function;
    std::string text;
  };

  // The process-wide capture, installed on first use with channel 0 at the
  // trace level.
  static LogCapture& Get();

  void VPrintf(int level, const char* function, const char* format, va_list arguments) override;

  std::vector<Line> Lines();
  // The texts of the lines that hold any of `texts`, in the order written.
  std::vector<std::string> Matching(const std::vector<std::string>& texts);
  // True when a line's function holds `function` (may be empty) and its
  // text holds `text`.
  bool Contains(const std::string& function, const std::string& text);
  // How many lines hold `text`.
  size_t Count(const std::string& text);
  // Waits until `Contains(function, text)`; false when `timeout` passes first.
  bool WaitForLine(const std::string& function, const std::string& text, std::chrono::milliseconds timeout);
  // Waits until at least `count` lines hold `text`.
  bool WaitForCount(const std::string& text, size_t count, std::chrono::milliseconds timeout);
  void Clear();

 private:
  bool ContainsLocked(const std::string& function, const std::string& text) const;
  size_t CountLocked(const std::string& text) const;

  std::mutex lock_;
  std::condition_variable written_;
  std::vector<Line> lines_;
};

}  // namespace velmora::test
