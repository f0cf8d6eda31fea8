/*
 * Sends and receives on a raw socket by looping over a wait in Tools::WaitReady and one
 * non-blocking call, so waiting happens only under the caller's deadline.
 */
#include "common/Net/connect/DeadlineIO.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/Net/Tools.h"

namespace tarvo::Net::DeadlineIO {
bool SendAll(int socket, const void* data, size_t length, uint64_t deadline_ms) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < length) {
    if (!Tools::WaitReady(socket, POLLOUT, deadline_ms)) return false;
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, hence false, instead of a process-ending
    // SIGPIPE.
    const ssize_t result = ::send(socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += static_cast<size_t>(result);
    } else if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// A count below `length` means timeout, end of stream or error, not told apart.
size_t RecvExact(int socket, void* buffer, size_t length, uint64_t deadline_ms) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t received = 0;
  while (received < length) {
    if (!Tools::WaitReady(socket, POLLIN, deadline_ms)) break;
    const ssize_t result = ::recv(socket, bytes + received, length - received, MSG_DONTWAIT);
    if (result > 0) {
      received += static_cast<size_t>(result);
    } else if (result == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // Zero is tested first because end of stream leaves errno stale.
      break;
    }
  }
  return received;
}

// Reads single bytes so that nothing past the delimiter leaves the socket. `limit` includes the
// delimiter: with 4, "ab\r\n" succeeds but "abc\r\n" fails.
bool RecvUntil(int socket, const std::string& delimiter, size_t limit, uint64_t deadline_ms, std::string& text) {
  text.clear();
  while (text.size() < limit) {
    char byte = 0;
    if (RecvExact(socket, &byte, 1, deadline_ms) != 1) return false;
    text.push_back(byte);
    if (text.size() >= delimiter.size() && text.compare(text.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace tarvo::Net::DeadlineIO
