#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

// What a program asks of Windows' TCP table and of another process's token,
// answered from Linux: every TCP socket of the calling thread's network
// namespace with its state, both endpoints and its owner, as
// GetExtendedTcpTable gives it with TCP_TABLE_OWNER_PID_ALL (both families
// in one table), from /proc/net/tcp and /proc/net/tcp6 and the processes'
// open files; and the user a process runs as, as OpenProcessToken with
// TokenUser gives it, from /proc/<pid>/status. Neither logs.
namespace platform::tcptable {

using Status = unsigned long;
inline constexpr Status NO_ERROR = 0;
inline constexpr Status ERROR_ACCESS_DENIED = 5;
inline constexpr Status ERROR_INVALID_PARAMETER = 87;
inline constexpr Status ERROR_NOT_FOUND = 1168;
inline constexpr Status ERROR_GEN_FAILURE = 31;  // the socket table could not be read

// MIB_TCP_STATE values.
enum class TcpState : uint32_t {
  kClosed = 1,
  kListen = 2,
  kSynSent = 3,
  kSynReceived = 4,
  kEstablished = 5,
  kFinWait1 = 6,
  kFinWait2 = 7,
  kCloseWait = 8,
  kClosing = 9,
  kLastAck = 10,
  kTimeWait = 11,
  kDeleteTcb = 12,
};

// One end of a TCP socket. An IPv4 address mapped into IPv6 is kept as
// IPv4, so both ends of a link compare equal whichever family each took.
struct Endpoint {
  int family = AF_UNSPEC;              // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};   // network order; IPv4 in the first four
  uint16_t port = 0;                   // host order
  bool operator==(const Endpoint&) const = default;
  // The any-address of its family (0.0.0.0 or ::).
  bool IsUnspecified() const;
};

// A socket address as an endpoint; an empty endpoint (AF_UNSPEC) for any
// other family or a short length.
Endpoint EndpointOf(const sockaddr* address, socklen_t length);

// One row, as MIB_TCPROW_OWNER_PID with the owner's account beside it.
struct TcpRow {
  TcpState state = TcpState::kClosed;
  Endpoint local;
  Endpoint remote;  // all zero for a listener
  // The process that holds the socket open; 0 when no process this one may
  // look into holds it (a connection not yet accepted, or another user's
  // process while this one is not privileged).
  uint32_t owning_pid = 0;
  // The socket's owner, when `has_owner`: the user of the process that made
  // it (a listener) or accepted it (a connection). The system
  // names none of its own for a connection not yet accepted (its listener's
  // row is the one to ask) nor for one that no process holds any more
  // (TIME_WAIT and the like).
  uint32_t owner_uid = 0;
  bool has_owner = true;
};

// Every TCP socket of this network namespace; ERROR_GEN_FAILURE when the
// table cannot be read. Sockets that close meanwhile may be left out.
Status GetExtendedTcpTable(std::vector<TcpRow>& rows);

// The effective user of process `pid`: ERROR_INVALID_PARAMETER for 0,
// ERROR_NOT_FOUND when no such process runs.
Status GetProcessUser(uint32_t pid, uint32_t& uid);

}  // namespace platform::tcptable
