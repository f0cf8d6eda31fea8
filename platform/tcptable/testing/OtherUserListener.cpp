/*
 * Runs a TCP listener in a forked child under another user and reports what it received. Start
 * makes three pipes: the child answers on the first with its port or -1, watches the second for
 * the end, and writes its counts to the third. In between, the child polls the listener and its
 * connections. Stop closes the second pipe, reads the counts and reaps the child; the destructor
 * calls it too, so the child does not outlive the object.
 */
#include "platform/tcptable/testing/OtherUserListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace platform::tcptable::testing {
namespace {

// A closed connection keeps its slot in the poll array, so this bounds the connections accepted
// over the child's whole life, not those open at once.
constexpr int kMaxConnections = 16;
// The child ends by itself when the test never stops it.
constexpr int kChildLifeMs = 60000;

// The child's whole life: system calls only, as after a fork in a process
// with threads.
[[noreturn]] void RunChild(uint16_t port, OtherUserListener::Address address, int ready_fd, int stop_fd,
                           int result_fd) {
  // The test's own sockets stay with the test: a listener held here too
  // would count as this user's.
  int kept[] = {ready_fd, stop_fd, result_fd};
  // In ascending order, the gaps between the kept descriptors can be closed as ranges. With 5, 8
  // and 9 kept, the loop closes 3 to 4 and 6 to 7, and the call after it closes 10 and up.
  // Standard input, output and error stay open.
  std::sort(std::begin(kept), std::end(kept));
  unsigned first = 3;
  for (const int fd : kept) {
    if (static_cast<unsigned>(fd) > first) close_range(first, static_cast<unsigned>(fd) - 1, 0);
    first = static_cast<unsigned>(fd) + 1;
  }
  close_range(first, ~0U, 0);
  int32_t answer = -1;
  const gid_t gid = OtherUserListener::kUid;
  // The user must change last: once it is no longer root, the process may not change its groups.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(OtherUserListener::kUid, OtherUserListener::kUid, OtherUserListener::kUid) != 0) {
    write(ready_fd, &answer, sizeof answer);
    _exit(1);
  }
  const bool ipv6 = address == OtherUserListener::Address::kAnyIpv6Only;
  const int listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without this the [::] listener could take IPv4 connections as well.
  if (ipv6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(port);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(port);
  sockaddr* bound = ipv6 ? reinterpret_cast<sockaddr*>(&v6) : reinterpret_cast<sockaddr*>(&v4);
  socklen_t length = ipv6 ? sizeof v6 : sizeof v4;
  if (listener < 0 || bind(listener, bound, length) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, bound, &length) != 0) {
    write(ready_fd, &answer, sizeof answer);
    _exit(1);
  }
  // getsockname wrote the real address over the requested one, so for port 0 this is the port the
  // kernel picked.
  answer = ntohs(ipv6 ? v6.sin6_port : v4.sin_port);
  write(ready_fd, &answer, sizeof answer);
  close(ready_fd);

  // Slot 0 is the stop pipe, slot 1 the listener, and connections follow from slot 2.
  pollfd fds[kMaxConnections + 2] = {};
  fds[0] = {stop_fd, POLLIN, 0};
  fds[1] = {listener, POLLIN, 0};
  nfds_t count = 2;
  OtherUserListener::Seen seen;
  // Stops at the test's word, after taking what came before it: on
  // loopback what a peer wrote is queued here once its write returns.
  bool stopping = false;
  for (int waited = 0; waited < kChildLifeMs; waited += 100) {
    // While stopping, the timeout is 0, and the loop ends at the first poll that finds nothing
    // left to take.
    const int ready = poll(fds, count, stopping ? 0 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (stopping && ready == 0) break;
    // Nothing is ever written to this pipe. Closing its other end shows up as a hang-up, not as
    // input, so any event counts.
    if (fds[0].revents) {
      stopping = true;
      fds[0].fd = -1;  // poll passes over it from now on
    }
    if ((fds[1].revents & POLLIN) && count < kMaxConnections + 2) {
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        fds[count++] = {connection, POLLIN, 0};
        ++seen.connections;
      }
    }
    // A connection accepted just above has no events yet and is passed over until the next poll.
    // One read per round is enough, as poll reports data that is left over again.
    for (nfds_t i = 2; i < count; ++i) {
      if (!fds[i].revents) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        seen.bytes += static_cast<uint64_t>(got);
      } else {
        close(fds[i].fd);  // the peer closed: nothing more to count
        fds[i].fd = -1;
      }
    }
  }
  write(result_fd, &seen, sizeof seen);
  // Ends without running the exit handlers or flushing the output buffers copied from the test
  // process.
  _exit(0);
}

}  // namespace

OtherUserListener::~OtherUserListener() { Stop(); }

bool OtherUserListener::Start(uint16_t port, std::string& why, Address address) {
  if (geteuid() != 0) {
    why = "only a privileged test can run a listener as another user";
    return false;
  }
  int pipes[3][2];
  for (int made = 0; made < 3; ++made) {
    if (pipe2(pipes[made], O_CLOEXEC) != 0) {
      why = std::strerror(errno);
      for (int i = 0; i < made; ++i) close(pipes[i][0]), close(pipes[i][1]);
      return false;
    }
  }
  int* ready = pipes[0];
  int* stop = pipes[1];
  int* result = pipes[2];
  child_ = fork();
  if (child_ == 0) {
    close(ready[0]);
    // No copy of this end may stay open in the child, or the close in Stop would not reach it as a
    // hang-up.
    close(stop[1]);
    close(result[0]);
    RunChild(port, address, ready[1], stop[0], result[1]);
  }
  // With the parent's copy of the write end closed, a child that dies before answering gives end
  // of file below instead of a read that waits forever.
  close(ready[1]);
  close(stop[0]);
  close(result[1]);
  stop_fd_ = stop[1];
  result_fd_ = result[0];
  int32_t answer = -1;
  const ssize_t got = child_ > 0 ? read(ready[0], &answer, sizeof answer) : -1;
  close(ready[0]);
  if (got != sizeof answer || answer <= 0) {
    why = "the other user's listener could not listen on port " + std::to_string(port);
    Stop();
    return false;
  }
  port_ = static_cast<uint16_t>(answer);
  return true;
}

OtherUserListener::Seen OtherUserListener::Stop() {
  Seen seen;
  if (child_ <= 0) return seen;
  // The close must come first: the child writes its counts only after it sees it, and the read
  // waits for them. A short read gives zeros.
  close(stop_fd_);
  if (read(result_fd_, &seen, sizeof seen) != sizeof seen) seen = {};
  close(result_fd_);
  waitpid(child_, nullptr, 0);
  // Makes a second Stop, or the destructor after a Stop, return at once with zeros.
  child_ = -1;
  return seen;
}

}  // namespace platform::tcptable::testing
