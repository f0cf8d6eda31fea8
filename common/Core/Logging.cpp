/*
 * Filters log calls by level and hands the ones that pass to the writers of their channel. A
 * Logger copies its channel's level when it is made, so a suppressed call costs one comparison and
 * takes no lock. A call that passes has its function name cleaned and goes through Dispatch, which
 * calls the writers with the registry lock held shared. Levels and writers live in one
 * process-wide registry, and changing either takes that lock exclusively.
 */
#include "common/Core/Logging.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "common/Core/LogWriters.h"

namespace tarvo::Core::Logging {
namespace {

// The registry lives until the process ends so that logging stays usable
// while static objects are torn down.
class Dispatcher {
 public:
  static Dispatcher& Instance() {
    static Dispatcher* instance = new Dispatcher;
    return *instance;
  }

  // Guards both maps.
  std::shared_mutex lock;
  std::map<int, int> levels;
  // Being a set, it gives a writer added twice to one channel each line only once.
  std::map<int, std::set<Writer*>> writers;
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Drops `prefix` only when at least two characters would remain.
void DropPrefix(std::string& text, const char* prefix) {
  // "tarvo::XY" has 9 characters and the prefix 7, so "XY" remains; "tarvo::X" is one short and
  // stays whole.
  const size_t length = std::strlen(prefix);
  if (text.size() >= length + 2 && StartsWith(text, prefix)) text.erase(0, length);
}

}  // namespace

Logger::Logger(const char* function, int channel)
    : function_(function), channel_(channel), level_(GetLevel(channel)) {}

// function_ stays null here, which is how function() knows to use the stored name.
Logger::Logger(std::string name, int channel)
    : name_(std::move(name)), channel_(channel), level_(GetLevel(channel)) {}

void Logger::VLog(int level, const char* format, va_list arguments) const {
  if (level_ < level) return;
  // The cleaned name is a temporary that lives until Dispatch returns, so a writer must not keep
  // the pointer.
  Dispatch(*this, level, function().c_str(), format, arguments);
}

// va_start works only inside the variadic function itself, so each level method gets its own copy
// of this body.
#define TARVO_LOGGER_LEVEL_METHOD(method, level_value)   \
  void Logger::method(const char* format, ...) const {   \
    if (level_ < level_value) return;                    \
    va_list arguments;                                   \
    va_start(arguments, format);                         \
    Dispatch(*this, level_value, function().c_str(), format, arguments); \
    va_end(arguments);                                   \
  }
TARVO_LOGGER_LEVEL_METHOD(Error, kError)
TARVO_LOGGER_LEVEL_METHOD(Warning, kWarning)
TARVO_LOGGER_LEVEL_METHOD(Info, kInfo)
TARVO_LOGGER_LEVEL_METHOD(Debug, kDebug)
TARVO_LOGGER_LEVEL_METHOD(Trace, kTrace)
#undef TARVO_LOGGER_LEVEL_METHOD

void SetLevel(int level, int channel) {
  Dispatcher& dispatcher = Dispatcher::Instance();
  std::unique_lock lock(dispatcher.lock);
  dispatcher.levels[channel] = level;
}

int GetLevel(int channel) {
  Dispatcher& dispatcher = Dispatcher::Instance();
  std::shared_lock lock(dispatcher.lock);
  const auto found = dispatcher.levels.find(channel);
  // An unset channel yields 0, below kError, so nothing is logged on it even when it has writers.
  return found == dispatcher.levels.end() ? 0 : found->second;
}

void AddWriter(Writer* writer, int channel) {
  Dispatcher& dispatcher = Dispatcher::Instance();
  std::unique_lock lock(dispatcher.lock);
  dispatcher.writers[channel].insert(writer);
}

bool IsConfigured() {
  Dispatcher& dispatcher = Dispatcher::Instance();
  std::shared_lock lock(dispatcher.lock);
  return !dispatcher.levels.empty() || !dispatcher.writers.empty();
}

// Does not check the level; callers do that first.
void Dispatch(const Logger& logger, int level, const char* function, const char* format, va_list arguments) {
  Dispatcher& dispatcher = Dispatcher::Instance();
  // Held while the writers do their output, so a writer that calls SetLevel or AddWriter from
  // VPrintf would deadlock.
  std::shared_lock lock(dispatcher.lock);
  const auto found = dispatcher.writers.find(logger.channel());
  if (found == dispatcher.writers.end()) return;
  for (Writer* writer : found->second) {
    va_list copy;
    // A writer uses up the list it is given, so each one needs a fresh copy.
    va_copy(copy, arguments);
    writer->VPrintf(level, function, format, copy);
    va_end(copy);
  }
}

std::string CleanFunctionName(const char* function) {
  if (!function || !*function) return {};
  std::string name = function;

  const size_t paren = name.find('(');
  const size_t blank = name.find(' ');
  // A parenthesis before any blank means there is no return type, as in
  // "tarvo::Daemon::Daemon(int)". Otherwise a blank among the parameters could be taken for the
  // end of a return type.
  const bool call_before_blank = paren != std::string::npos && (blank == std::string::npos || paren < blank);
  if (!call_before_blank) {
    DropPrefix(name, "static ");
    DropPrefix(name, "virtual ");
    DropPrefix(name, "const ");
    // Only the first blank counts, so the qualifiers had to go first: "const std::string&
    // tarvo::Session::Name()" would otherwise lose just "const".
    const size_t return_type_end = name.find(' ');
    if (return_type_end != std::string::npos && name.size() >= return_type_end + 1 + 2) {
      name.erase(0, return_type_end + 1);
    }
    DropPrefix(name, "*");
    DropPrefix(name, "&");
  }
  constexpr size_t kMaxNameLength = 127;
  // Cuts at the first parenthesis, which also drops a lambda's suffix. The cap of 127 applies only
  // to names with a parenthesis, and before the prefixes below are dropped.
  if (const size_t call = name.find('('); call != std::string::npos) {
    name.resize(std::min(call, kMaxNameLength));
  }
  DropPrefix(name, "class ");
  DropPrefix(name, "struct ");
  // The desktop client's namespaces name no class of its own: its lines
  // carry the class and function, as "CController::Start".
  DropPrefix(name, "tarvo::gui::");
  DropPrefix(name, "nembris::gui::");
  // Must come after the longer "tarvo::gui::", or "gui::" would be left in front of the class.
  DropPrefix(name, "tarvo::");
  return name;
}

}  // namespace tarvo::Core::Logging
