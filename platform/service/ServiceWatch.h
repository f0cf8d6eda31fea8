#pragma once

#include <chrono>
#include <string>

#include "platform/service/StartLock.h"

// A started service's process and the watcher that applies its failure
// actions. The watcher is the service's parent and belongs to no caller:
// when the process ends without the service having reported STOPPED, the
// watcher counts the failure (FailureCount.h), takes the action for it
// from the record (ActionForFailure), waits its delay and starts the
// service again the same way; "none", or no action, ends the watch. A
// service that reported STOPPED, one whose process ended before it reported
// anything (its image could not run), one deleted or whose machine root
// went meanwhile, and one started by somebody else during the delay is not
// restarted. The watcher keeps no descriptor but its share of the start
// lock, which it lets go of once the new process reported, and ends when
// its service ends for good.
namespace platform::service {

// The variable that names the service to the process started for it.
inline constexpr char kServiceStartVariable[] = "VELMORA_SERVICE_START";

// Starts the service's process and its watcher, twice forked so nobody must
// wait for either; returns once both are on their own. `lock` is held, and
// its start begun (StartLock::BeginStart gave `start`); the watcher holds its
// share until the new process reported or ended, or until `deadline`.
// False when no process could be made.
bool LaunchWatchedService(const std::u16string& name, const std::string& program, StartLock& lock, uint64_t start,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace platform::service
