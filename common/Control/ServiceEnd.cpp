#include "common/Control/ServiceEnd.h"

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/service/ServiceAccount.h"
#include "platform/tcptable/TcpTable.h"

namespace tarvo::Control {
namespace {

using platform::tcptable::Endpoint;
using platform::tcptable::TcpRow;
using platform::tcptable::TcpState;

Endpoint EndOf(int socket, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (get(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return platform::tcptable::EndpointOf(reinterpret_cast<sockaddr*>(&address), length);
}

// Whether `listener` could have taken a connection to `end`: its port, and
// its address or the any-address of its family (an IPv6 one takes IPv4 too).
bool CouldHaveTaken(const TcpRow& listener, const Endpoint& end) {
  if (listener.state != TcpState::kListen || listener.local.port != end.port) return false;
  if (listener.local == end) return true;
  return listener.local.IsUnspecified() &&
         (listener.local.family == end.family || listener.local.family == AF_INET6);
}

// The users the system names for `row`: the socket's owner when it has one
// of its own, and the user of the process holding it.
void AddOwners(const TcpRow& row, std::vector<uint32_t>& owners) {
  if (row.has_owner) owners.push_back(row.owner_uid);
  uint32_t user = 0;
  if (row.owning_pid != 0 && platform::tcptable::GetProcessUser(row.owning_pid, user) == 0) owners.push_back(user);
}

}  // namespace

ServiceEnd CheckServiceEnd(int socket) {
  const Endpoint near_end = EndOf(socket, getsockname);
  const Endpoint far_end = EndOf(socket, getpeername);
  const std::optional<uint32_t> service_user = platform::service::ServiceUser(kServiceName);
  std::vector<TcpRow> rows;
  if (near_end.family == AF_UNSPEC || far_end.family == AF_UNSPEC || !service_user ||
      platform::tcptable::GetExtendedTcpTable(rows) != 0) {
    return ServiceEnd::kUnknown;
  }
  bool found = false;
  std::vector<uint32_t> owners;
  for (const TcpRow& row : rows) {
    if (row.state != TcpState::kListen && row.local == far_end && row.remote == near_end) {
      found = true;
      AddOwners(row, owners);
    } else if (CouldHaveTaken(row, far_end)) {
      // A connection not yet accepted has no owner of its own but its
      // listener's; and every listener that could have taken it counts.
      AddOwners(row, owners);
    }
  }
  if (!found || owners.empty()) return ServiceEnd::kUnknown;
  for (const uint32_t owner : owners) {
    if (owner != *service_user) return ServiceEnd::kOtherProgram;
  }
  return ServiceEnd::kService;
}

}  // namespace tarvo::Control
