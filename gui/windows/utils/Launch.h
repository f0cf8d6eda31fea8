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

// Opens a web page or a file with the desktop's opener (by its full path).
// False when the opener cannot be started.
bool OpenUrl(const std::u16string& text);
// Starts `program` (a full path) with the one argument `text`; the child's
// id, or -1.
int StartWithArgument(const std::string& program, const std::u16string& text);
