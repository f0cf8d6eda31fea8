#pragma once

// Restarting the simulated machine: its kernel host stops (every driver
// unloads), and the next start of the host is the machine's next boot,
// which first carries out the operations left for the restart.
namespace platform::system {

// The shutdown privilege: held by the administrator (root) only.
bool HasShutdownPrivilege();
// Asks the machine's kernel host to go down; nothing when none runs.
void RestartMachine();

}  // namespace platform::system
