// The TCP table against real sockets of this process and of another user.
#include "platform/tcptable/TcpTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/tcptable/testing/OtherUserListener.h"

namespace platform::tcptable {
namespace {

// A socket closed with its owner.
struct Socket {
  // Takes over the descriptor. The helpers below return -1 on failure, which the destructor leaves
  // alone.
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Asks the kernel for the socket's own end, which is how a test learns a port that the kernel
// chose.
Endpoint LocalOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return EndpointOf(reinterpret_cast<sockaddr*>(&address), length);
}

Endpoint Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return EndpointOf(reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// The port stays 0, so the kernel picks a free one and tests cannot collide on a fixed number.
// Callers read it back with LocalOf.
int ListenOnLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) return -1;
  return fd;
}

int ConnectTo(const Endpoint& endpoint) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // An endpoint keeps its address in network order, so the bytes are copied as they are, while the
  // port has to be converted.
  std::memcpy(&address.sin_addr, endpoint.address.data(), 4);
  address.sin_port = htons(endpoint.port);
  return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

// Reads the whole table anew on each call, so the answer is that of the moment. With the default
// `remote`, whose family is AF_UNSPEC, the other end is not compared.
std::optional<TcpRow> FindRow(TcpState state, const Endpoint& local, const Endpoint& remote = {}) {
  std::vector<TcpRow> rows;
  EXPECT_EQ(GetExtendedTcpTable(rows), NO_ERROR);
  for (const TcpRow& row : rows) {
    if (row.state == state && row.local == local && (remote.family == AF_UNSPEC || row.remote == remote)) return row;
  }
  return std::nullopt;
}

// Follows one loopback connection through its stages, listening, connected but not accepted, and
// accepted, and looks at the table in each.
TEST(TcpTableTest, RowsOfOwnSocketsNameThisProcessAndItsUser) {
  Socket listener(ListenOnLoopback());
  ASSERT_GE(listener.fd, 0);
  const Endpoint server = LocalOf(listener.fd);
  const auto listening = FindRow(TcpState::kListen, server);
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->owning_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(listening->owner_uid, geteuid());
  EXPECT_TRUE(listening->has_owner);

  Socket client(ConnectTo(server));
  ASSERT_GE(client.fd, 0);
  // The listener's port is shared by its connections, so the client's end is needed to pick out
  // this one.
  const Endpoint client_end = LocalOf(client.fd);
  // The server's end before accept: a socket of no process, with no owner
  // of its own.
  const auto waiting = FindRow(TcpState::kEstablished, server, client_end);
  // The kernel completes the handshake for a listening socket by itself, so the row is already
  // established although accept has not been called.
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->has_owner);
  EXPECT_EQ(waiting->owning_pid, 0u);

  Socket accepted(accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);
  // The same two endpoints as before. Accepting gave the socket an inode and this process a
  // descriptor for it, so the row now has an owner and a process id.
  const auto taken = FindRow(TcpState::kEstablished, server, client_end);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_owner);
  EXPECT_EQ(taken->owning_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(taken->owner_uid, geteuid());
  // On loopback both ends of the connection are in this table; the client's row has the two
  // endpoints swapped.
  const auto client_row = FindRow(TcpState::kEstablished, client_end, server);
  ASSERT_TRUE(client_row);
  EXPECT_EQ(client_row->owning_pid, static_cast<uint32_t>(getpid()));
}

TEST(TcpTableTest, AnotherUsersListenerAndConnectionNameThatUser) {
  testing::OtherUserListener other;
  std::string why;
  // Running a listener as another user needs root, so without it the test is skipped with the
  // reason rather than failed.
  if (!other.Start(0, why)) GTEST_SKIP() << why;
  const Endpoint server = Loopback(other.port());
  const auto listening = FindRow(TcpState::kListen, server);
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->owner_uid, testing::OtherUserListener::kUid);
  EXPECT_EQ(listening->owning_pid, static_cast<uint32_t>(other.pid()));
  uint32_t uid = 0;
  // Goes on from the row's process id to the user, the second way to learn who owns a socket; it
  // must agree with the uid in the row.
  ASSERT_EQ(GetProcessUser(listening->owning_pid, uid), NO_ERROR);
  EXPECT_EQ(uid, testing::OtherUserListener::kUid);

  Socket client(ConnectTo(server));
  ASSERT_GE(client.fd, 0);
  ASSERT_EQ(write(client.fd, "abc", 3), 3);
  // The write returned before Stop is called, so the child must count all three bytes even if it
  // had not yet accepted the connection.
  EXPECT_EQ(other.Stop().bytes, 3u);
}

TEST(TcpTableTest, ProcessUserOfThisProcessAndOfNone) {
  // Starts with a value unlike the usual user ids, so that a call which left it unwritten would
  // show.
  uint32_t uid = 12345;
  ASSERT_EQ(GetProcessUser(static_cast<uint32_t>(getpid()), uid), NO_ERROR);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(GetProcessUser(0, uid), ERROR_INVALID_PARAMETER);
  // Above the largest process id Linux gives (2^22).
  EXPECT_EQ(GetProcessUser(5000000, uid), ERROR_NOT_FOUND);
}

TEST(TcpTableTest, EndpointsOfBothFamilies) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  mapped.sin6_port = htons(11239);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  struct Case {
    const char* name;
    const sockaddr* address;
    socklen_t length;
    int family;
    bool unspecified;
  } const kCases[] = {
      // An IPv4 peer of an IPv6 socket is the same end as seen by IPv4.
      {"mapped", reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, AF_INET, false},
      {"::", reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, true},
      {"0.0.0.0", reinterpret_cast<sockaddr*>(&any4), sizeof any4, AF_INET, true},
      {"short", reinterpret_cast<sockaddr*>(&any4), 4, AF_UNSPEC, false},
      {"unix", &unix_address, sizeof unix_address, AF_UNSPEC, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Endpoint endpoint = EndpointOf(c.address, c.length);
    EXPECT_EQ(endpoint.family, c.family);
    // The "short" case hands over only zero address bytes too, but its length of 4 leaves the
    // endpoint at AF_UNSPEC, so it must not pass for 0.0.0.0.
    EXPECT_EQ(endpoint.IsUnspecified(), c.unspecified);
  }
  // Compares whole endpoints, so the port and the unused address bytes must match as well as the
  // family.
  EXPECT_EQ(EndpointOf(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), Loopback(11239));
}

}  // namespace
}  // namespace platform::tcptable
