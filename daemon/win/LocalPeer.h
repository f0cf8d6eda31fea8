#pragma once

#include <string>

// Who is on the other end of an accepted TCP connection of this machine.
namespace tarvo::Control {

// The user id of the process that owns the peer's socket, found through the
// kernel's socket diagnostics; -1 when the peer is not on this machine or
// the kernel does not tell.
long LocalPeerUid(int socket);

// "uid 1000 (alice)", "uid 1000" without a user name, "unknown" for -1.
std::string DescribeUid(long uid);

}  // namespace tarvo::Control
