#pragma once

#include <cstdint>
#include <memory>

#include "common/Net/Transport.h"
#include "common/Net/udt/UDTHandshake.h"
#include "common/Net/udt/UDTRole.h"

namespace tarvo::IO {

// Turns the UDP socket of a punched hole into a reliable, ordered byte
// transport: the UDT protocol on that very socket, with the TCP-like
// congestion control of UDTCC::CTCP. Both nodes call it with the endpoint
// pairs swapped; which of them connects follows from the endpoints alone
// (ChooseUDTRole), and an 8-byte handshake then proves the path both ways.
//
// `udp_socket` is this node's socket of the hole; addresses are IPv4 in
// network byte order, ports in host order. Blocks the calling thread until
// the transport is ready or has failed. On success the transport has taken
// the UDP socket over (terminating it releases the socket); on failure the
// result is empty, everything made on the way is gone, and the caller still
// owns `udp_socket` and closes it. The transport's mode stays 0.
//
// Either stream may begin with further all-zero 8-byte blocks from the
// other end's handshake: its first reader skips them.
std::shared_ptr<Transport> CreateUDTTransport(int udp_socket, uint32_t local_address, uint16_t local_port,
                                              uint32_t remote_address, uint16_t remote_port);

}  // namespace tarvo::IO

namespace tarvo::Net {

struct UDTTransportLimits {
  UDTHandshakeLimits handshake;
  // How long a Slave waits for its Master's connection: beyond the Master's
  // two connect attempts, with room for a slow start of the peer.
  uint64_t accept_limit_ms = 30000;
};

// CreateUDTTransport with explicit bounds.
std::shared_ptr<IO::Transport> CreateUDTTransportWithLimits(int udp_socket, const UDTEndpoint& local,
                                                            const UDTEndpoint& remote,
                                                            const UDTTransportLimits& limits);

}  // namespace tarvo::Net
