/*
 * Keeps the process's log lines in memory, so that tests can search them or wait for them. The
 * first Get registers the one writer with the logger; from then on VPrintf appends lines and wakes
 * the waiters. Lines, like the queries on them, are guarded by lock_.
 */
#include "testing/LogCapture.h"

#include <algorithm>
#include <cstdio>

#include "common/Core/Logging.h"

namespace velmora::test {

namespace Logging = tarvo::Core::Logging;

LogCapture& LogCapture::Get() {
  // Never destroyed: threads the test leaves behind may still log at exit.
  static LogCapture* capture = [] {
    auto* writer = new LogCapture;
    Logging::SetLevel(Logging::kTrace, 0);
    Logging::AddWriter(writer, 0);
    Logging::AddWriter(Logging::GetStderrWriter(), 0);
    return writer;
  }();
  return *capture;
}

void LogCapture::VPrintf(int level, const char* function, const char* format, va_list arguments) {
  // Text beyond 2047 characters is cut off, so a search cannot find what stood after that.
  char text[2048];
  std::vsnprintf(text, sizeof text, format, arguments);
  {
    std::lock_guard guard(lock_);
    lines_.push_back(Line{level, function ? function : "", text});
  }
  written_.notify_all();
}

std::vector<LogCapture::Line> LogCapture::Lines() {
  std::lock_guard guard(lock_);
  return lines_;
}

// A line that holds several of the texts is returned once, and the lines keep their logged order.
std::vector<std::string> LogCapture::Matching(const std::vector<std::string>& texts) {
  std::lock_guard guard(lock_);
  std::vector<std::string> found;
  for (const Line& line : lines_) {
    if (std::any_of(texts.begin(), texts.end(),
                    [&](const std::string& text) { return line.text.find(text) != std::string::npos; })) {
      found.push_back(line.text);
    }
  }
  return found;
}

bool LogCapture::Contains(const std::string& function, const std::string& text) {
  std::lock_guard guard(lock_);
  return ContainsLocked(function, text);
}

size_t LogCapture::Count(const std::string& text) {
  std::lock_guard guard(lock_);
  return CountLocked(text);
}

// Lines captured before the call count too, so a test that waits for a new one must Clear first.
bool LogCapture::WaitForLine(const std::string& function, const std::string& text,
                             std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return written_.wait_for(guard, timeout, [&] { return ContainsLocked(function, text); });
}

bool LogCapture::WaitForCount(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return written_.wait_for(guard, timeout, [&] { return CountLocked(text) >= count; });
}

void LogCapture::Clear() {
  std::lock_guard guard(lock_);
  lines_.clear();
}

// The caller holds lock_. The waits check their condition with it held, so calling Contains there
// would lock it twice. An empty function or text matches any line.
bool LogCapture::ContainsLocked(const std::string& function, const std::string& text) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
    return line.function.find(function) != std::string::npos && line.text.find(text) != std::string::npos;
  });
}

// Counts lines, not occurrences: a line with the text twice adds 1.
size_t LogCapture::CountLocked(const std::string& text) const {
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) {
    return line.text.find(text) != std::string::npos;
  }));
}

}  // namespace velmora::test
