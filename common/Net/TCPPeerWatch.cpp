#include "common/Net/TCPPeerWatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarvo::Net {

bool TCPPeerAlive(int handle, uint32_t silence_limit_ms) {
  tcp_info figures{};
  socklen_t length = sizeof(figures);
  // Counters that cannot be read say nothing: the next read or write
  // reports a socket that is gone.
  if (getsockopt(handle, IPPROTO_TCP, TCP_INFO, &figures, &length) != 0) return true;
  return figures.tcpi_unacked == 0 || figures.tcpi_last_ack_recv < silence_limit_ms;
}

}  // namespace tarvo::Net
