#include "common/Control/ServiceEnd.h"

#include <sys/socket.h>

#include <algorithm>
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

// How closely `listener` matches a connection to `end`, as the system
// chooses the listener that takes one: its very address first, then the
// any-address of the end's family, then IPv6's (which takes IPv4 too unless
// it is IPv6-only, which the table does not tell); 0 when it cannot.
int MatchOf(const TcpRow& listener, const Endpoint& end) {
  if (listener.state != TcpState::kListen || listener.local.port != end.port) return 0;
  if (listener.local == end) return 3;
  if (!listener.local.IsUnspecified()) return 0;
  if (listener.local.family == end.family) return 2;
  return listener.local.family == AF_INET6 ? 1 : 0;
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
  const TcpRow* far_row = nullptr;
  int best_match = 0;
  for (const TcpRow& row : rows) {
    if (row.state != TcpState::kListen && row.local == far_end && row.remote == near_end) far_row = &row;
    best_match = std::max(best_match, MatchOf(row, far_end));
  }
  if (!far_row) return ServiceEnd::kUnknown;
  std::vector<uint32_t> owners;
  if (far_row->has_owner) {
    AddOwners(*far_row, owners);
  } else {
    // Not accepted yet: it waits on the listener that took it, and that
    // listener's owner (all of them, for a group sharing the port) is the
    // program that will read it.
    for (const TcpRow& row : rows) {
      if (best_match > 0 && MatchOf(row, far_end) == best_match) AddOwners(row, owners);
    }
  }
  if (owners.empty()) return ServiceEnd::kUnknown;
  for (const uint32_t owner : owners) {
    if (owner != *service_user) return ServiceEnd::kOtherProgram;
  }
  return ServiceEnd::kService;
}

}  // namespace tarvo::Control
