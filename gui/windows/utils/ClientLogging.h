#pragma once

#include <string>

// Sets up the client's logging on channel 0, once, before anything else
// logs: the level from "gui_log_level" (default 4), the standard-error
// writer when "gui_log_stderr" is not 0, and the rotating "gui.log" in the
// user's data folder; then the start lines with the program's version.
void SetupClientLogging();

// The parts of it, for tests that cannot add process-wide writers more than
// once: the log file's path and its rotation limits.
inline constexpr int kClientLogMaximumSize = 10 * 1024 * 1024;
inline constexpr int kClientLogFileCount = 5;
std::string ClientLogFolder();
