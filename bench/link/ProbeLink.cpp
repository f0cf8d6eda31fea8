/*
 * Sets up probe connections on IPv4 sockets, from listening and connecting through to a transport
 * or a bare handshake. The connecting end sends a fixed-size header in the clear, and the
 * accepting end must read exactly that much before TLS starts on the same handle. The header's
 * kind then decides whether both ends call OpenTransport or HandshakeOnly. Socket helpers close
 * their own handle when they fail.
 */
#include "bench/link/ProbeLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>

#include "common/JSON/testing/PlainSocket.h"
#include "common/Net/SSLTransport.h"

namespace velmora::bench {
namespace {

constexpr size_t kHeaderBytes = 9;

bool SetNoDelay(int handle) {
  const int on = 1;
  return ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool AddressOf(const std::string& address, int port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

// Loops because one send or recv may move only part of the data. A peer that closes early makes
// recv return 0, which fails like an error. MSG_NOSIGNAL turns a write to a closed peer into a
// false result instead of a SIGPIPE that ends the process.
bool Exactly(int handle, uint8_t* data, size_t length, bool writing) {
  size_t done = 0;
  while (done < length) {
    const ssize_t count = writing ? ::send(handle, data + done, length - done, MSG_NOSIGNAL)
                                  : ::recv(handle, data + done, length - done, 0);
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

}  // namespace

int ListenOn(const std::string& address, int& port) {
  sockaddr_in where{};
  if (!AddressOf(address, 0, where)) return -1;
  const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  socklen_t length = sizeof(where);
  // Binding port 0 lets the kernel choose, so getsockname has to read the real port back; the
  // caller's port is written only on success.
  if (handle < 0 || ::bind(handle, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(handle, 4) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    if (handle >= 0) ::close(handle);
    return -1;
  }
  port = ntohs(where.sin_port);
  return handle;
}

int AcceptWithin(int listener, int timeout_ms) {
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) != 1) return -1;
  const int handle = ::accept(listener, nullptr, nullptr);
  if (handle >= 0 && !SetNoDelay(handle)) {
    ::close(handle);
    return -1;
  }
  return handle;
}

int ConnectTo(const std::string& address, int port) {
  sockaddr_in where{};
  if (!AddressOf(address, port, where)) return -1;
  const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  if (handle < 0) return -1;
  if (::connect(handle, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 || !SetNoDelay(handle)) {
    ::close(handle);
    return -1;
  }
  return handle;
}

bool WriteHeader(int handle, const ProbeHeader& header) {
  std::array<uint8_t, kHeaderBytes> bytes{};
  bytes[0] = static_cast<uint8_t>(header.kind);
  // Lowest byte first, whatever the host's byte order: 258 (0x0102) is sent as 2, 1 and six zeros.
  for (size_t index = 0; index < 8; ++index) bytes[1 + index] = static_cast<uint8_t>(header.bulk_bytes >> (8 * index));
  return Exactly(handle, bytes.data(), bytes.size(), true);
}

bool ReadHeader(int handle, ProbeHeader& header) {
  std::array<uint8_t, kHeaderBytes> bytes{};
  if (!Exactly(handle, bytes.data(), bytes.size(), false)) return false;
  const auto kind = static_cast<ProbeKind>(bytes[0]);
  // The byte comes from the wire and may hold any value, so only the three known kinds pass;
  // otherwise the caller's header stays untouched.
  if (kind != ProbeKind::kHandshake && kind != ProbeKind::kTLS && kind != ProbeKind::kPlain) return false;
  header.kind = kind;
  header.bulk_bytes = 0;
  // Each byte is widened to 64 bits before the shift, since shifting a promoted int by 32 or more
  // is undefined.
  for (size_t index = 0; index < 8; ++index) header.bulk_bytes |= uint64_t{bytes[1 + index]} << (8 * index);
  return true;
}

std::shared_ptr<tarvo::IO::Transport> OpenTransport(int handle, ProbeKind kind, const tarvo::SSL::ContextPtr& context,
                                                    bool server_side) {
  const char* name = server_side ? "probe-answer" : "probe";
  if (kind == ProbeKind::kTLS) return tarvo::Net::CreateSSLTransportWithSharedContext(name, handle, context, server_side);
  // A kHandshake connection has no transport; it goes through HandshakeOnly instead.
  if (kind != ProbeKind::kPlain) return nullptr;
  auto socket = std::make_shared<tarvo::JSON::Testing::PlainSocket>(handle);
  socket->name = name;
  return tarvo::IO::Transport::Create(socket);
}

std::string HandshakeOnly(int handle, const tarvo::SSL::ContextPtr& context, bool server_side) {
  ::SSL* connection = tarvo::Net::CreateSSL(handle, context.get(), server_side);
  if (!connection) return "";
  // Copied into a string now, because the connection is freed before returning.
  std::string negotiated = std::string(SSL_get_version(connection)) + " " + SSL_get_cipher_name(connection);
  if (server_side) {
    // The other end closes once it has read what was negotiated; a peer that
    // never does is let go after the time-out.
    const timeval timeout{30, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::array<uint8_t, 64> ignored{};
    while (SSL_read(connection, ignored.data(), static_cast<int>(ignored.size())) > 0) {
    }
  }
  SSL_free(connection);
  return negotiated;
}

}  // namespace velmora::bench
