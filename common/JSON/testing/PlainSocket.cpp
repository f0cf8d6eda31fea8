/*
 * Puts a connected TCP handle behind the Socket interface. Read and Write return the bytes moved
 * and count them, or return -1 with a translated error code. Close only shuts the connection down;
 * the descriptor itself stays taken until the destructor.
 */
#include "common/JSON/testing/PlainSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Net/testing/LoopbackPair.h"
#include "platform/crt/Errno.h"

namespace tarvo::JSON::Testing {

PlainSocket::PlainSocket(int handle) : handle_(handle) {}

PlainSocket::~PlainSocket() {
  Close();
  ::close(handle_);
}

int PlainSocket::Read(void* buffer, size_t length, int& error) {
  const ssize_t count = ::recv(handle_, buffer, length, 0);
  if (count > 0) {
    bytes_read += static_cast<uint64_t>(count);
    return static_cast<int>(count);
  }
  // A count of zero is the peer's orderly end, which sets no errno.
  error = count == 0 ? platform::crt::kECONNRESET : platform::crt::FromLinuxErrno(errno);
  return -1;
}

int PlainSocket::Write(const void* data, size_t length, int& error) {
  // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the process.
  const ssize_t count = ::send(handle_, data, length, MSG_NOSIGNAL);
  if (count > 0) {
    bytes_written += static_cast<uint64_t>(count);
    return static_cast<int>(count);
  }
  error = count == 0 ? platform::crt::kECONNRESET : platform::crt::FromLinuxErrno(errno);
  return -1;
}

bool PlainSocket::IsOpen() { return open_; }

void PlainSocket::Close() {
  // The exchange lets one call through, so the destructor may repeat Close.
  if (open_.exchange(false)) ::shutdown(handle_, SHUT_RDWR);
}

std::shared_ptr<IO::Socket> ConnectPlain(int port, const std::string& name) {
  const int handle = Net::Testing::ConnectLoopback(port);
  if (handle < 0) return nullptr;
  auto socket = std::make_shared<PlainSocket>(handle);
  socket->name = name;
  return socket;
}

}  // namespace tarvo::JSON::Testing
