/*
 * Opens two loopback TCP sockets and turns each connection it takes from them into a TLS
 * transport. The constructor issues the certificate, builds the one TLS context that all
 * transports share and opens the sockets; ok() tells whether all of it worked and belongs before
 * Accept or Endpoints.
 */
#include "common/Session/testing/MasterListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Net/SSLTransport.h"
#include "common/Net/testing/TestCA.h"

namespace tarvo::SessionTesting {
namespace {

// The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
// back. On failure the result is -1 and `port` is left as it was.
int ListenLoopback(int& port) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(handle, 8) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(handle);
    return -1;
  }
  port = ntohs(address.sin_port);
  return handle;
}

}  // namespace

MasterListener::MasterListener(Net::Testing::TestCA& authority, const std::string& host_name) {
  const Net::Testing::TestCA::Issued issued = authority.Issue("master", 7, host_name);
  // Both handles are still -1 here and ok_ is false, so the destructor has nothing to close.
  if (issued.identity.empty()) return;
  context_ = SSL::CreateContext(Net::Testing::ReadFile(issued.certificate_path) + authority.RootPem() +
                                    Net::Testing::ReadFile(issued.key_path),
                                "");
  for (size_t i = 0; i < 2; ++i) listeners_[i] = ListenLoopback(ports_[i]);
  ok_ = context_ && listeners_[0] >= 0 && listeners_[1] >= 0;
}

MasterListener::~MasterListener() {
  for (int handle : listeners_) {
    if (handle >= 0) ::close(handle);
  }
}

void MasterListener::ClosePort(size_t listener) {
  ::close(listeners_[listener]);
  // Keeps the destructor from closing the same number twice, and poll ignores entries with a
  // negative descriptor.
  listeners_[listener] = -1;
}

Net::TCPConnector::Endpoints MasterListener::Endpoints() const {
  return {{"127.0.0.1", std::to_string(ports_[0])}, {"127.0.0.1", std::to_string(ports_[1])}};
}

std::shared_ptr<IO::Transport> MasterListener::Accept(uint64_t wait_ms, size_t* listener) {
  pollfd waiting[2];
  for (size_t i = 0; i < 2; ++i) waiting[i] = {listeners_[i], POLLIN, 0};
  // Covers both a timeout (0) and an error (negative); `*listener` is then not written.
  if (::poll(waiting, 2, static_cast<int>(wait_ms)) <= 0) return {};
  *listener = (waiting[0].revents & POLLIN) ? 0 : 1;
  const int socket = ::accept4(listeners_[*listener], nullptr, nullptr, SOCK_CLOEXEC);
  if (socket < 0) return {};
  std::shared_ptr<IO::Transport> transport = Net::CreateSSLTransportWithSharedContext("Node", socket, context_, true);
  // Without a transport nothing else would close the accepted socket.
  if (!transport) ::close(socket);
  return transport;
}

}  // namespace tarvo::SessionTesting
