/*
 * Joins two loopback connections on a worker thread. Run accepts them one after the other, records
 * the own_node of each request it reads whole, replies with the status and master 0 or 1, and then
 * lets Pipe copy the bytes. The lock covers the lists, which RequestedNodes and the destructor may
 * read while the worker runs.
 */
#include "common/PeerLink/testing/TestRelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Net/Tools.h"
#include "common/PeerLink/PeerLinkWire.h"

namespace tarvo::PeerLink::Testing {
namespace {

// Carries bytes both ways until either side closes; bounded by the sockets'
// time-outs.
void Pipe(int first, int second) {
  pollfd watched[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  uint8_t buffer[16384];
  while (::poll(watched, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go on to recv as well, whose result of 0 or -1 ends the pipe.
      if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t count = ::recv(watched[i].fd, buffer, sizeof(buffer), 0);
      if (count <= 0 || ::send(watched[1 - i].fd, buffer, static_cast<size_t>(count), MSG_NOSIGNAL) != count) return;
    }
  }
}

}  // namespace

// worker_ is declared last, so the lock, the lists and the listener exist before Run uses them.
TestRelay::TestRelay(uint16_t status) : status_(status), worker_([this] { Run(); }) {}

TestRelay::~TestRelay() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Shutdown ends a blocked recv or poll but keeps the descriptors valid; they are closed after
    // the join, when the worker can no longer use them.
    for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
  }
  // Wakes an accept that still waits.
  const int waking = Net::Testing::ConnectLoopback(listener_.port());
  worker_.join();
  if (waking >= 0) ::close(waking);
  for (int socket : sockets_) ::close(socket);
}

std::vector<int64_t> TestRelay::RequestedNodes() {
  std::lock_guard<std::mutex> hold(lock_);
  return requested_;
}

void TestRelay::Run() {
  for (uint16_t master = 0; master < 2; ++master) {
    const int socket = listener_.Accept();
    if (socket < 0) return;
    Net::Tools::SetSocketTimeouts(socket, 10000);
    // Small records pass on at once, as through the account server's relay.
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    uint8_t request[kRelayRecordSize];
    const bool read = ::recv(socket, request, sizeof(request), MSG_WAITALL) == static_cast<ssize_t>(sizeof(request));
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Listed before the read is judged, so the destructor also closes a socket whose request
      // came short.
      sockets_.push_back(socket);
      if (!read) return;
      requested_.push_back(DecodeRelayRequest(request).own_node);
    }
    const std::vector<uint8_t> reply = EncodeRelayReply({status_, master, "relayed peer"});
    ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (status_ != 0) return;
  }
  Pipe(sockets_[0], sockets_[1]);
}

}  // namespace tarvo::PeerLink::Testing
