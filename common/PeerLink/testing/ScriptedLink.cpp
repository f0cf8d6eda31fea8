/*
 * Plays the client end of a node's TCP link from the calling thread. The constructor connects and
 * may run the TLS handshake, or StartTLS does so later on the same socket; after that Send,
 * Receive and ClosedByNode go through TLS instead of the bare socket. A failed connect or
 * handshake leaves up_ false, and Send, Receive and StillOpen then return false.
 */
#include "common/PeerLink/testing/ScriptedLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Net/Tools.h"
#include "common/Net/testing/LoopbackPair.h"

namespace tarvo::PeerLink::Testing {

ScriptedLink::ScriptedLink(int port, const SSL::ContextPtr& context, const char* source, int connect_timeout_ms) {
  socket_ = Net::Testing::ConnectLoopbackFrom(source, port, connect_timeout_ms);
  if (socket_ < 0) return;
  Net::Tools::SetSocketTimeouts(socket_, 10000);
  // Must precede StartTLS, which refuses a link that is not up.
  up_ = true;
  if (context) StartTLS(context);
}

bool ScriptedLink::StartTLS(const SSL::ContextPtr& context) {
  if (!up_ || ssl_) return false;
  ssl_ = SSL_new(context.get());
  up_ = ssl_ && SSL_set_fd(ssl_, socket_) == 1 && SSL_connect(ssl_) == 1;
  return up_;
}

ScriptedLink::~ScriptedLink() {
  // SSL_set_fd leaves closing the socket to its owner, hence the separate close.
  if (ssl_) SSL_free(ssl_);
  if (socket_ >= 0) ::close(socket_);
}

bool ScriptedLink::Send(const std::vector<uint8_t>& bytes) {
  if (!up_) return false;
  const int size = static_cast<int>(bytes.size());
  if (ssl_) return SSL_write(ssl_, bytes.data(), size) == size;
  return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == size;
}

bool ScriptedLink::Receive(size_t count, std::vector<uint8_t>& bytes) {
  bytes.assign(count, 0);
  for (size_t done = 0; done < count;) {
    const int read = ssl_ ? SSL_read(ssl_, bytes.data() + done, static_cast<int>(count - done))
                          : static_cast<int>(::recv(socket_, bytes.data() + done, count - done, 0));
    if (read <= 0) return false;
    done += static_cast<size_t>(read);
  }
  return up_;
}

bool ScriptedLink::ClosedByNode() {
  uint8_t byte;
  // An orderly end returns 0 without setting errno, so a stale EAGAIN would pass for a time-out.
  errno = 0;
  const int read = ssl_ ? SSL_read(ssl_, &byte, 1) : static_cast<int>(::recv(socket_, &byte, 1, 0));
  if (read > 0) return false;
  // A read that timed out is a link the node still holds.
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

bool ScriptedLink::StillOpen() {
  if (!up_) return false;
  pollfd state{socket_, POLLIN | POLLRDHUP, 0};
  if (::poll(&state, 1, 0) < 0) return false;
  if (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  uint8_t byte;
  // POLLIN also marks the end of the stream, where the peek returns 0.
  return !(state.revents & POLLIN) || ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace tarvo::PeerLink::Testing
