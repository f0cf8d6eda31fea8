/*
 * Answers UDP probes on its own thread until the destructor sets the stop flag and joins it; the
 * sockets are closed after that, so the thread does not poll a closed one. When binding fails, the
 * constructor leaves the socket at -1, which ok() reports, and starts no thread.
 */
#include "common/Net/NATT/testing/ProbeServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tarvo::Net::NATT::Testing {

ProbeServer::ProbeServer(const Options& options) : options_(options) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(options.address.to_uint());
  address.sin_port = htons(options.port);
  socklen_t length = sizeof(address);
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  if (options.answer_from_other_port) {
    other_socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a different port on the same address.
    address.sin_port = 0;
    bind(other_socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  thread_ = std::thread([this] { Serve(); });
}

ProbeServer::~ProbeServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
  if (other_socket_ >= 0) close(other_socket_);
}

std::array<uint8_t, 8> ProbeServer::last_request() {
  std::lock_guard guard(lock_);
  return last_request_;
}

void ProbeServer::Serve() {
  while (!stopping_) {
    pollfd wait{socket_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the stop flag to be seen.
    if (poll(&wait, 1, 50) <= 0) continue;
    uint8_t request[16];
    sockaddr_in source{};
    socklen_t source_length = sizeof(source);
    const ssize_t length =
        recvfrom(socket_, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&source), &source_length);
    // The buffer is larger than a request, so a longer datagram shows its excess instead of being
    // cut to 8 bytes and accepted.
    if (length != 8) continue;
    {
      std::lock_guard guard(lock_);
      std::memcpy(last_request_.data(), request, last_request_.size());
    }
    if (++requests_ < options_.first_answered) continue;
    // The sum wraps at 16 bits: port 65535 with offset 1 is reported as 0. The answer carries the
    // low byte first, so 30000 (0x7530) goes out as 0x30, 0x75.
    const uint16_t seen_port = static_cast<uint16_t>(ntohs(source.sin_port) + options_.port_offset);
    uint8_t answer[16] = {0x08, 0xE1, static_cast<uint8_t>(seen_port & 0xFF), static_cast<uint8_t>(seen_port >> 8)};
    std::memcpy(answer + 4, &source.sin_addr.s_addr, 4);
    sendto(other_socket_ >= 0 ? other_socket_ : socket_, answer, options_.answer_length, 0, reinterpret_cast<sockaddr*>(&source), source_length);
  }
}

}  // namespace tarvo::Net::NATT::Testing
