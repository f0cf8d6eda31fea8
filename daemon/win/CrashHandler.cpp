/*
 * Writes a small text dump when the process dies and then ends it with exit code 1. Fault signals,
 * std::terminate and a failed operator new all lead to DumpAndExit, which has WriteMiniDump record
 * the signal number, an address and the backtrace. The handlers share one static path, so
 * InstallProcessHandlers must run before a dump can be written; the terminate handler is installed
 * by a separate call.
 */
#include "daemon/win/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

namespace tarvo {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaximumFrames = 64;
// Signal number of the dumps that no signal caused (terminate, new).
constexpr int kNoSignal = 0;

// Filled in advance so that a handler builds no string; while it is empty, no dump is written.
char dump_path[4096];

// Only calls that are safe inside a signal handler from here on.
void WriteText(int fd, const char* text) { (void)!write(fd, text, strlen(text)); }

// Digits come out lowest first and are then reversed: 26 in base 16 gives "a", "1", written as
// "1a". The do-while makes zero print as "0".
void WriteNumber(int fd, uintptr_t value, int base) {
  char digits[32];
  int length = 0;
  do {
    digits[length++] = "0123456789abcdef"[value % static_cast<uintptr_t>(base)];
    value /= static_cast<uintptr_t>(base);
  } while (value && length < static_cast<int>(sizeof digits));
  char text[34];
  for (int index = 0; index < length; ++index) text[index] = digits[length - 1 - index];
  text[length] = 0;
  WriteText(fd, text);
}

[[noreturn]] void DumpAndExit(int signal_number, const void* address) {
  CCrashHandler::WriteMiniDump(signal_number, address);
  // Skips exit handlers and static destructors, which could hang or fault again in a broken
  // process.
  _exit(1);
}

void OnFaultSignal(int signal_number, siginfo_t* info, void*) {
  DumpAndExit(signal_number, info ? info->si_addr : nullptr);
}

[[noreturn]] void OnTerminate() { DumpAndExit(kNoSignal, __builtin_return_address(0)); }

// Never returns, so a failed allocation ends the process instead of throwing std::bad_alloc.
void OnNewFailure() { DumpAndExit(kNoSignal, __builtin_return_address(0)); }

}  // namespace

void CCrashHandler::WriteMiniDump(int signal_number, const void* address) {
  if (!dump_path[0]) return;
  const int fd = open(dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);  // an older dump may have had other rights
  WriteText(fd, "signal ");
  WriteNumber(fd, static_cast<uintptr_t>(signal_number), 10);
  WriteText(fd, "\naddress 0x");
  WriteNumber(fd, reinterpret_cast<uintptr_t>(address), 16);
  WriteText(fd, "\nbacktrace:\n");
  void* frames[kMaximumFrames];
  const int count = backtrace(frames, kMaximumFrames);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
}

void CCrashHandler::InstallProcessHandlers(const std::string& dump_folder) {
  const std::string path = dump_folder + "/tarvo.dmp";
  // A path that doesn't fit with its terminator is dropped, not cut short.
  if (path.size() < sizeof dump_path) std::memcpy(dump_path, path.c_str(), path.size() + 1);
  // The first backtrace loads the unwinder, which allocates: never in a
  // handler.
  void* frame;
  backtrace(&frame, 1);

  struct sigaction action {};
  action.sa_sigaction = OnFaultSignal;
  // SA_RESETHAND restores the default action on entry, so a repeat of the same signal while
  // dumping kills the process instead of looping.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kFaultSignals) sigaction(signal_number, &action, nullptr);
  std::set_new_handler(OnNewFailure);
}

void CCrashHandler::InstallThreadHandlers() { std::set_terminate(OnTerminate); }

}  // namespace tarvo
