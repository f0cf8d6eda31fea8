/*
 * Collects formatted log lines in memory so that tests can search them. Get registers one writer
 * on first use; logging then feeds VPrintf, while Contains, Count and Clear work on the same list
 * under one mutex. Lines pile up until Clear.
 */
#include "common/Net/testing/LogCapture.h"

#include <algorithm>
#include <cstdio>

#include "common/Core/Logging.h"

namespace tarvo::Net::Testing {

LogCapture& LogCapture::Get() {
  static LogCapture* capture = [] {
    auto* writer = new LogCapture;
    Core::Logging::SetLevel(Core::Logging::kTrace, 0);
    Core::Logging::AddWriter(writer, 0);
    Core::Logging::AddWriter(Core::Logging::GetStderrWriter(), 0);
    return writer;
  }();
  return *capture;
}

void LogCapture::VPrintf(int, const char* function, const char* format, va_list arguments) {
  char text[2048];
  // Longer messages are cut to 2047 characters, so text past that point is not found later.
  std::vsnprintf(text, sizeof(text), format, arguments);
  std::lock_guard guard(lock_);
  lines_.push_back(std::string(function ? function : "") + " | " + text);
}

bool LogCapture::Contains(const std::string& function, const std::string& text) {
  std::lock_guard guard(lock_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
    // In "Connect | refused", `function` is sought in "Connect" and `text` from the bar on.
    const size_t bar = line.find(" | ");
    return line.substr(0, bar).find(function) != std::string::npos && line.find(text, bar) != std::string::npos;
  });
}

size_t LogCapture::Count(const std::string& text) {
  std::lock_guard guard(lock_);
  return static_cast<size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void LogCapture::Clear() {
  std::lock_guard guard(lock_);
  lines_.clear();
}

}  // namespace tarvo::Net::Testing
