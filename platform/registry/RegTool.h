#pragma once

namespace platform::registry {

// The velmora-reg tool (usage in RegToolCommands.cpp): runs the command that
// `argv` names on the registry of the current machine root, prints what it
// shows or its error, and gives the exit status.
int RunRegTool(int argc, char** argv);

}  // namespace platform::registry
