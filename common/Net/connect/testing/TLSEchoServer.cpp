/*
 * Serves TLS echo on a loopback port the kernel picks. One thread accepts clients and starts a
 * further thread for each, which writes back what it reads. The lock guards the lists of sockets
 * and threads, and the destructor stops accepting before it ends the clients.
 */
#include "common/Net/connect/testing/TLSEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Net/SSLTransport.h"

namespace tarvo::Net::Testing {

TLSEchoServer::TLSEchoServer() : context_(SSL::CreateContextDH()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // sin_port is still zero, so bind picks a free port and getsockname reads it back. On failure
  // port_ stays 0 and no thread starts.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread(&TLSEchoServer::AcceptLoop, this);
}

TLSEchoServer::~TLSEchoServer() {
  // The flag is set before the shutdown that wakes accept4, so the loop ends either way.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard guard(lock_);
    for (int client : clients_) ::shutdown(client, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  // Closed only after the joins: Echo merely shuts its socket down, so the number cannot be reused
  // while a thread still holds it.
  for (int client : clients_) ::close(client);
}

void TLSEchoServer::AcceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    std::lock_guard guard(lock_);
    clients_.push_back(client);
    threads_.emplace_back(&TLSEchoServer::Echo, this, client);
  }
}

void TLSEchoServer::Echo(int socket) {
  ::SSL* ssl = CreateSSL(socket, context_.get(), true);
  if (ssl) {
    ++connections_;
    char buffer[4096];
    for (int count; (count = SSL_read(ssl, buffer, sizeof(buffer))) > 0;) {
      if (SSL_write(ssl, buffer, count) != count) break;
    }
    SSL_free(ssl);
  }
  ::shutdown(socket, SHUT_RDWR);
}

}  // namespace tarvo::Net::Testing
