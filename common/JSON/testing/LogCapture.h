#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/Core/LogWriters.h"
#include "common/Core/Logging.h"

namespace tarvo::JSON::testing {

// Records the log lines of channel 0 for the tests to look at. Installed
// once for the process (writers are never removed); Clear between tests.
class LogCapture : public Core::Logging::Writer {
 public:
  struct Line {
    int level;
    std::string function;
    std::string text;
  };

  // The process-wide capture, installed at `level` on first use.
  static LogCapture& Install(int level = Core::Logging::kDebug);

  void VPrintf(int level, const char* function, const char* format, va_list arguments) override;
  void Clear();
  std::vector<Line> Lines();
  // True when a line of `function` (exactly; empty for any) contains `text`.
  bool Contains(const std::string& function, const std::string& text);
  // Every captured line, for failure messages.
  std::string Dump();

 private:
  std::mutex lock_;
  std::vector<Line> lines_;
};

}  // namespace tarvo::JSON::testing
