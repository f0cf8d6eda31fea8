#pragma once

#include <string>

namespace tarvo::Entry {

// The console's test run: registers `count` nodes of the account on the
// account server's HTTPS interface, one after the other, and saves each
// node's identity in a user record of its own ("system-0000000000", ...),
// so that the daemon starts a session for each at its next start. Failures
// are logged and the run goes on with the next node.
void CreateNodes(const std::string& email, const std::string& password, int count);

}  // namespace tarvo::Entry
