#include "common/Net/testing/LoopbackPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "common/Net/SSLTransport.h"

namespace tarvo::Net::Testing {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// The lowest port the kernel gives outgoing connections, or 0 when unknown.
int LowestEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int lowest = 0;
  // A file that cannot be opened or parsed fails the stream; the resulting 0 sends
  // FreeLoopbackPort to its fallback.
  return range >> lowest ? lowest : 0;
}

bool BindableOnLoopback(int port) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return false;
  sockaddr_in address = LoopbackAddress(port);
  // Without SO_REUSEADDR the bind also refuses a port that still has connections in TIME_WAIT, so
  // such a port counts as taken.
  const bool bound = ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(handle);
  return bound;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  handle_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof(address);
  // Binding port 0 lets the kernel choose, and getsockname reads the choice back. If a step fails,
  // port_ stays 0.
  if (::bind(handle_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(handle_, 16) != 0 ||
      ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (handle_ >= 0) ::close(handle_);
}

int LoopbackListener::Accept() { return ::accept(handle_, nullptr, nullptr); }

int LoopbackListener::AcceptWithin(int limit_ms) {
  pollfd waiting = {handle_, POLLIN, 0};
  // A time-out (0) and a poll error (-1) both give -1, and accept is called just when something is
  // waiting, so it does not block past the limit.
  return ::poll(&waiting, 1, limit_ms) == 1 ? Accept() : -1;
}

int FreeLoopbackPort() {
  // Below the range of outgoing connections' ports: a port the kernel
  // picked for a bind may meanwhile become the local port of another
  // test's connection, and the program given the number then fails to
  // bind it. Below that range only another bind can take it, and a
  // random pick makes two tests' picks meet seldom. Above the programs'
  // own default ports (5000, 11239, 12063 to 12065), which tests use too.
  constexpr int kLowest = 20000;
  const int below = LowestEphemeralPort();
  // With outgoing ports starting at 32768, the picks run from 20000 to 32767. A start of 21000 or
  // lower leaves too few to choose from and goes straight to the fallback.
  if (below > kLowest + 1000) {
    static std::mutex lock;
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> ports(kLowest, below - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int port;
      {
        // Each draw changes the generator, which all threads of the process share. The lock covers
        // the draw alone, so the bind probes can run side by side.
        std::lock_guard<std::mutex> hold(lock);
        port = ports(pick);
      }
      if (BindableOnLoopback(port)) return port;
    }
  }
  // The kernel's own pick, used when the lower range is unknown, too small or gave no free port in
  // 100 tries. The listener closes on return, which frees the port for the caller.
  LoopbackListener listener;
  return listener.port();
}

int ConnectLoopback(int port) {
  const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(handle);
    return -1;
  }
  return handle;
}

int ConnectLoopbackFrom(const char* source, int port, int timeout_ms) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (timeout_ms > 0) {
    // A blocking connect waits no longer than the send time-out.
    const timeval timeout{timeout_ms / 1000, timeout_ms % 1000 * 1000};
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, source, &address.sin_addr);
  // The port is still 0 here, so the kernel picks the local one; the same structure is then
  // refilled with the destination.
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(handle);
    return -1;
  }
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(handle);
    return -1;
  }
  return handle;
}

void SendAtOnce(int handle) {
  const int on = 1;
  if (handle >= 0) ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

void SetBuffer(int handle, int option, int bytes) {
  if (bytes != 0 && handle >= 0) ::setsockopt(handle, SOL_SOCKET, option, &bytes, sizeof bytes);
}

}  // namespace

TransportPair MakeTransportPair(const SSL::ContextPtr& server_context, const SSL::ContextPtr& client_context,
                                int server_to_client_buffer_bytes) {
  LoopbackListener listener;
  TransportPair pair;
  // The listener already queues connections, so it does not matter whether this accept or the
  // connect below runs first.
  auto server = std::async(std::launch::async, [&] {
    const int handle = listener.Accept();
    SendAtOnce(handle);
    SetBuffer(handle, SO_SNDBUF, server_to_client_buffer_bytes);
    auto transport = CreateSSLTransportWithSharedContext("server", handle, server_context, true,
                                                         &pair.server_seen_serial);
    if (!transport) ::close(handle);
    return transport;
  });
  const int handle = ConnectLoopback(listener.port());
  SendAtOnce(handle);
  pair.client = CreateSSLTransportWithSharedContext("client", handle, client_context, false);
  if (!pair.client) ::close(handle);
  // Waits for the accepting thread, which uses the listener, the pair and the server context by
  // reference; none of them may go before it is done.
  pair.server = server.get();
  return pair;
}

}  // namespace tarvo::Net::Testing
