#pragma once

#include <string>
#include <vector>

// The service program's entry and its run modes. Arguments are UTF-8, the
// program name first.
namespace tarvo::Entry {

using Arguments = std::vector<std::string>;

// Exit code when another instance runs.
inline constexpr int kAlreadyRunning = -42;

enum class Mode {
  kConsole,
  kService,
  // Any other first argument: a service verb, run without the
  // single-instance check.
  kVerb,
};

// The mode of these arguments in this process's surroundings: no argument
// gives the console under a debugger or below "explorer.exe" among the
// process's ancestors, else the service.
Mode ChooseMode(const Arguments& arguments);

// The whole program: mode, single instance, then the mode's main.
int Main(const Arguments& arguments);

// Console mode; the main loop's exit code, 0 after a stop signal, -1 for a
// test run without credentials.
int ConsoleMain(const Arguments& arguments);
// Service mode and the verbs.
int RunServiceApplication(const Arguments& arguments);

}  // namespace tarvo::Entry
