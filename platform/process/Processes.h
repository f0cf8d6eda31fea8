#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a program learns of the processes around it: the toolhelp snapshot of
// every process (id, parent, executable name) and whether a debugger is
// attached. Both read /proc; neither logs.
namespace platform::process {

struct ProcessEntry {
  uint32_t process_id = 0;
  uint32_t parent_process_id = 0;
  // The executable's file name without its folder ("explorer.exe").
  std::string executable;
};

// Every process readable now; false when /proc cannot be listed. Processes
// that end while the snapshot is taken are left out.
bool TakeSnapshot(std::vector<ProcessEntry>& processes);

// True when a tracer (a debugger) is attached to the calling process.
bool IsDebuggerPresent();

}  // namespace platform::process
