/*
 * Chooses a run mode from the arguments and the process's ancestry, then admits a console or
 * service run only if it can create a named event. Verbs branch off before that check, so they
 * work beside a running instance. Main's frame owns the event until the chosen main returns.
 */
#include "daemon/win/Entry.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include "platform/process/Processes.h"
#include "platform/sync/NamedEvent.h"

namespace tarvo::Entry {
namespace {

constexpr char kInstanceEvent[] = "Global\\velmora-service.working";
// Reused process ids can link a snapshot's parents into a loop; the bound ends the walk.
constexpr int kMaximumAncestors = 100;

bool HasExplorerAncestor() {
  std::vector<platform::process::ProcessEntry> processes;
  if (!platform::process::TakeSnapshot(processes)) return false;
  std::map<uint32_t, const platform::process::ProcessEntry*> by_id;
  // The map points into `processes`, which must not change from here on.
  for (const auto& entry : processes) by_id[entry.process_id] = &entry;
  uint32_t parent = static_cast<uint32_t>(getppid());
  for (int examined = 0; examined < kMaximumAncestors && parent != 0; ++examined) {
    const auto found = by_id.find(parent);
    if (found == by_id.end()) return false;
    if (found->second->executable == "explorer.exe") return true;
    parent = found->second->parent_process_id;
  }
  return false;
}

}  // namespace

Mode ChooseMode(const Arguments& arguments) {
  if (arguments.size() < 2) {
    return platform::process::IsDebuggerPresent() || HasExplorerAncestor() ? Mode::kConsole : Mode::kService;
  }
  return arguments[1] == "console" ? Mode::kConsole : Mode::kVerb;
}

int Main(const Arguments& arguments) {
  const Mode mode = ChooseMode(arguments);
  if (mode == Mode::kVerb) return RunServiceApplication(arguments);
  std::unique_ptr<platform::sync::NamedEvent> instance;
  if (!platform::sync::NamedEvent::Exists(kInstanceEvent)) instance = platform::sync::NamedEvent::Create(kInstanceEvent);
  if (!instance) {
    if (mode == Mode::kConsole) {
      // The message box of a desktop has no counterpart here: the console
      // line says it.
      std::fputs("Tarvo Service is already working.\n", stderr);
    }
    // The parent sees the low eight bits of the exit status, so -42 arrives as 214.
    return kAlreadyRunning;
  }
  return mode == Mode::kConsole ? ConsoleMain(arguments) : RunServiceApplication(arguments);
}

}  // namespace tarvo::Entry
