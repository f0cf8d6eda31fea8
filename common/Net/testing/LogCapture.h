#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/Core/LogWriters.h"

namespace tarvo::Net::Testing {

// Keeps every log line of channel 0 (also echoed to standard error) so
// that tests can look for the lines the code must write.
class LogCapture : public Core::Logging::Writer {
 public:
  // The process-wide capture, installed on first use at debug level.
  static LogCapture& Get();

  void VPrintf(int level, const char* function, const char* format, va_list arguments) override;
  // True when some line holds both `function` (may be empty) and `text`.
  bool Contains(const std::string& function, const std::string& text);
  size_t Count(const std::string& text);
  void Clear();

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace tarvo::Net::Testing
