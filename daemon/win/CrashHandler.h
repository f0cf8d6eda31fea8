#pragma once

#include <string>

namespace tarvo {

// The last resort of the service program: on a fatal fault (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, std::terminate, a failed allocation) it
// writes a small dump, "tarvo.dmp" (the signal, the faulting address and a
// backtrace), and ends the process at once with exit code 1. It neither
// logs nor tries to recover. The dump goes to the service's data folder,
// readable by the service's user only, since memory near a fault can hold
// secrets. SIGINT and SIGTERM are not faults: they stop the service in
// order (SignalStop).
class CCrashHandler {
 public:
  // Installs the handlers of the whole process; the dump's place is fixed
  // now, as nothing may be looked up once a fault happened.
  static void InstallProcessHandlers(const std::string& dump_folder);
  // Installs the handlers the C++ run time keeps per thread (terminate).
  static void InstallThreadHandlers();
  // Writes the dump for `signal_number` at `address` (async-signal-safe).
  static void WriteMiniDump(int signal_number, const void* address);
};

}  // namespace tarvo
