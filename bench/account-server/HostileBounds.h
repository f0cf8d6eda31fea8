#pragma once

#include <sys/types.h>

#include <string>

// The server's memory with a hostile node at each bound (devices,
// invitations, the event history, a send queue nobody reads) and the
// login time of the node an account invited the most times allowed,
// against a server with the event history tests and demos run with.
namespace velmora::bench::account {

// Prints the figures; false when a bound did not hold.
bool MeasureHostileBounds(const std::string& folder, pid_t server, const std::string& csr, const std::string& key,
                          bool smoke);

}  // namespace velmora::bench::account
