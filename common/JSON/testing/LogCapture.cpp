/*
 * Keeps log lines in memory, in order of arrival, for tests to search. Install registers one
 * instance with the logger, and the other methods share its list under one mutex. Lines hands out
 * a copy, which later logging or Clear does not change.
 */
#include "common/JSON/testing/LogCapture.h"

#include <cstdio>

#include "common/Core/Logging.h"

namespace tarvo::JSON::testing {

LogCapture& LogCapture::Install(int level) {
  // The initialiser runs once, so the level of a later call has no effect.
  static LogCapture* capture = [level] {
    auto* installed = new LogCapture;
    Core::Logging::SetLevel(level, 0);
    Core::Logging::AddWriter(installed, 0);
    return installed;
  }();
  return *capture;
}

void LogCapture::VPrintf(int level, const char* function, const char* format, va_list arguments) {
  // A longer message is cut to 16383 characters and the terminator.
  char text[16384];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::lock_guard lock(lock_);
  lines_.push_back({level, function ? function : "", text});
}

void LogCapture::Clear() {
  std::lock_guard lock(lock_);
  lines_.clear();
}

std::vector<LogCapture::Line> LogCapture::Lines() {
  std::lock_guard lock(lock_);
  return lines_;
}

bool LogCapture::Contains(const std::string& function, const std::string& text) {
  std::lock_guard lock(lock_);
  for (const Line& line : lines_) {
    if ((function.empty() || line.function == function) && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::Dump() {
  std::lock_guard lock(lock_);
  std::string dump;
  for (const Line& line : lines_) dump += std::to_string(line.level) + " " + line.function + ": " + line.text + "\n";
  return dump;
}

}  // namespace tarvo::JSON::testing
