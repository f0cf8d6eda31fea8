#pragma once

#include <string>
#include <vector>

// The service verbs: one action on the service manager or on the running
// service, one line printed on standard output. The first argument after
// the program's name picks the verb: it must begin with the whole verb, in
// any letter case ("INSTALL", "installnow"); no match prints the usage.
namespace tarvo::Verbs {

// True when the verb succeeded (or the usage was printed).
bool RunVerb(const std::vector<std::string>& arguments);

// 0 or the error code of each verb.
int Install();
int Uninstall();
// Starts the service, then makes it start with the system.
int Enable();
// Stops the service, then makes it start on demand.
int Disable();
// Sends "node_logout" of this node through the running service's control
// endpoint; 87 when the service cannot be reached, 1231 when it answered
// "offline" and 1 when it refused the command otherwise.
int LogoutNode();
int Pause(long milliseconds);

}  // namespace tarvo::Verbs
