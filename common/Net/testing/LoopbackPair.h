#pragma once

#include <memory>
#include <string>

#include "common/Net/SSLContext.h"
#include "common/Net/Transport.h"

// Test helpers: connected loopback sockets and TLS transports over them.
namespace tarvo::Net::Testing {

// A listening IPv4 loopback socket on a free port; closed with the object.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // The next connection's handle (blocking), -1 on failure.
  int Accept();
  // The same, waiting at most `limit_ms` for it (-1 when none came).
  int AcceptWithin(int limit_ms);

 private:
  int handle_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago, for programs that want a port
// number rather than a socket.
int FreeLoopbackPort();

// A blocking TCP connection to 127.0.0.1:`port`, -1 on failure.
int ConnectLoopback(int port);
// A blocking connection to 127.0.0.1:`port` from the loopback address
// `source` (all of 127/8 is loopback); -1 on failure, or when the connect
// takes longer than `timeout_ms` (when not 0: a listener whose queue is full
// drops the attempt, which the system tries again only a second later).
int ConnectLoopbackFrom(const char* source, int port, int timeout_ms = 0);

// Has `handle` send every write at once (TCP_NODELAY), as the system's own
// connector and acceptor have every link do: with Nagle's wait on, the last
// segment of a burst waited for the peer's delayed acknowledgement, 40 ms.
void SendAtOnce(int handle);

struct TransportPair {
  std::shared_ptr<IO::Transport> server;
  std::shared_ptr<IO::Transport> client;
  int32_t server_seen_serial = 0;
};

// Handshakes a loopback connection: the accepting end with `server_context`,
// the connecting end with `client_context`, both sending at once. Either transport is empty when
// its handshake failed. `server_to_client_buffer_bytes` (when not 0) sets
// the accepting end's send buffer and the connecting end's receive buffer,
// so that writes of the accepting end soon stop while the connecting end
// reads nothing (the other way keeps the system's buffers: a receive buffer
// smaller than loopback's segments stalls the stream that fills it).
TransportPair MakeTransportPair(const SSL::ContextPtr& server_context, const SSL::ContextPtr& client_context,
                                int server_to_client_buffer_bytes = 0);

}  // namespace tarvo::Net::Testing
