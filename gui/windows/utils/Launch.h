#pragma once

#include <string>
#include <vector>

// The client's launch arguments and its restart.

// The arguments after the program name.
std::vector<std::u16string> GetLaunchArguments();
// Whether one of them equals `name`, ignoring case.
bool HasCommandLineArg(const std::u16string& name);
bool IsRestartLaunch();
bool IsMinimizedLaunch();

// The arguments of the new copy: the present ones, then "restart" unless
// one of them is that already.
std::vector<std::u16string> RestartArguments(const std::vector<std::u16string>& present);
// Starts a new copy of the program (by its full path) with
// RestartArguments; the caller then ends this one. A failed start is
// ignored.
void RestartGui();

// Opens a web page or a new mail with the desktop's opener (by its full
// path). Only addresses that platform::ui::IsOpenableUrl allows (http,
// https, mailto) are opened, as the window layer opens them; false for any
// other text, or when the opener cannot be started.
bool OpenUrl(const std::u16string& text);
// Starts `program` (a full path) with the one argument `text`, in a session
// of its own and detached from this process: the call waits only until it
// has been started, and leaves no child behind to reap. False when the
// program cannot be run or the start failed.
bool StartDetached(const std::string& program, const std::u16string& text);
