#pragma once

// The device-node requests of user programs (the configuration manager's
// and the device installer's stand-ins), as machine commands of the kernel
// link (KernelLink::Machine), which a kernel host and the in-process link
// serve alike:
//   "node-tree": one line per present node, parents first: its instance
//     path, its parent's (empty for a root device), its driver key and
//     "started", "disabled" or "stopped", separated by tabs;
//   "node-disable <instance path>", "node-enable <instance path>",
//   "node-restart <instance path>": a change of the node.
// Results are NT statuses (below). The names and results are all a user
// program needs to know of the kernel's side.

#include <cstdint>

namespace platform::win32::node_command {

inline constexpr char kTree[] = "node-tree";
inline constexpr char kDisable[] = "node-disable ";
inline constexpr char kEnable[] = "node-enable ";
inline constexpr char kRestart[] = "node-restart ";
inline constexpr char kStarted[] = "started";
inline constexpr char kDisabled[] = "disabled";
inline constexpr uint32_t kDone = 0;
inline constexpr uint32_t kNoSuchNode = 0xC000000E;  // STATUS_NO_SUCH_DEVICE
inline constexpr uint32_t kVetoed = 0x80000028;      // STATUS_PLUGPLAY_QUERY_VETOED
inline constexpr uint32_t kNotStarted = 0xC0000001;  // STATUS_UNSUCCESSFUL

}  // namespace platform::win32::node_command
