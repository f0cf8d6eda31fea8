#pragma once

#include <memory>

#include "common/Session/LocalNetwork.h"

namespace tarvo::SessionParts {

// The session's network through the service's process-wide interface
// inventory, port mapper and NAT verdicts. `inventory` replaces the
// process-wide inventory (a test's own, made in a network namespace).
std::shared_ptr<Session::LocalNetwork> SystemNetwork(std::shared_ptr<Net::Info::Common> inventory = nullptr);

}  // namespace tarvo::SessionParts
