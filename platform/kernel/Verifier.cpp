/*
 * Formats a misuse report and passes it to the one handler of the process, which SetHandler swaps.
 * With no handler installed, the report goes to stderr and the process aborts. A single mutex
 * guards the handler, and Report holds it just long enough to copy the handler.
 */
#include "platform/kernel/Verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ksim {

const char* CheckName(Check check) {
  switch (check) {
    case Check::kIrql: return "irql";
    case Check::kBlockingWait: return "blocking-wait";
    case Check::kSpinLock: return "spin-lock";
    case Check::kDoubleCompletion: return "double-completion";
    case Check::kDriverIrpAtTop: return "driver-irp-at-top";
    case Check::kStackExhausted: return "stack-exhausted";
    case Check::kDispatchResult: return "dispatch-result";
    case Check::kCancelRoutineSet: return "cancel-routine-set";
    case Check::kPoolFreeLive: return "pool-free-live";
    case Check::kPoolBadTag: return "pool-bad-tag";
    case Check::kPoolCorruption: return "pool-corruption";
    case Check::kPoolType: return "pool-type";
    case Check::kUserMapping: return "user-mapping";
    case Check::kObject: return "object";
    case Check::kUnhandledException: return "unhandled-exception";
    case Check::kPnp: return "pnp";
    case Check::kLeak: return "leak";
  }
  return "?";
}

namespace verifier {
namespace {

std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold HandlerMutex while they use the reference.
ReportHandler& Handler() {
  static ReportHandler handler;
  return handler;
}

}  // namespace

void Report(Check check, const char* format, ...) {
  // Longer messages are cut to 1023 characters by vsnprintf.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  ksim::Report report{check, text};
  // The copy is called after the lock is released, so a handler may call SetHandler without
  // deadlock, and a swap on another thread does not destroy the one running.
  ReportHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = Handler();
  }
  if (!handler) {
    fprintf(stderr, "ksim verifier [%s]: %s\n", CheckName(check), text);
    abort();
  }
  handler(report);
}

ReportHandler SetHandler(ReportHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  ReportHandler previous = std::move(Handler());
  Handler() = std::move(handler);
  return previous;
}

}  // namespace verifier
}  // namespace ksim
