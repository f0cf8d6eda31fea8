#pragma once

#include <cstdarg>
#include <string>

// Every logging call opens a Logger named after the calling function, then
// writes at one of five levels. A process-wide registry keeps each channel's
// level and writers; a line that passes the level goes to every writer of the
// channel. Channels: 0 for everything, 5 for the USB device transport.
namespace tarvo::Core::Logging {

class Writer;

enum Level : int {
  kError = 1,
  kWarning = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
};

// "static void tarvo::Core::WorkLoop::Worker(...)" -> "Core::WorkLoop::Worker".
std::string CleanFunctionName(const char* function);

class Logger {
 public:
  // The name is cleaned with CleanFunctionName only for a line that is
  // written: loggers are made on paths that move every record and rarely
  // log. The channel's current level is copied now and never changes for
  // this logger. `function` is a literal (__PRETTY_FUNCTION__), kept by its
  // address; a name put together at run time is kept by the logger.
  Logger(const char* function, int channel);
  Logger(std::string name, int channel);

  void Error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Writes at `level` when the logger's level allows it.
  void VLog(int level, const char* format, va_list arguments) const;

  std::string function() const { return CleanFunctionName(function_ ? function_ : name_.c_str()); }
  int channel() const { return channel_; }
  int level() const { return level_; }

 private:
  // One of the two: the literal, or the name put together.
  const char* function_ = nullptr;
  std::string name_;
  int channel_;
  int level_;
};

// Registry of levels and writers. Writers are never removed nor freed.
void SetLevel(int level, int channel);
int GetLevel(int channel);
void AddWriter(Writer* writer, int channel);
bool IsConfigured();
void Dispatch(const Logger& logger, int level, const char* function, const char* format, va_list arguments);

}  // namespace tarvo::Core::Logging

// Opens a logger on channel 0 named after the enclosing function.
#define TARVO_LOGGER(name) ::tarvo::Core::Logging::Logger name(__PRETTY_FUNCTION__, 0)
