/*
 * Takes a UDP socket to a ready transport in a fixed order: choose the role, connect UDT, wrap the
 * handle in a socket and a transport, then run the handshake. The caller's descriptor is closed
 * only after the last step succeeds, so each early return leaves it open.
 */
#include "common/Net/udt/UDTTransport.h"

#include <unistd.h>

#include <string>

#include "common/Core/Logging.h"
#include "common/Net/udt/UDTConnect.h"
#include "common/Net/udt/UDTSocket.h"

namespace tarvo::Net {

std::shared_ptr<IO::Transport> CreateUDTTransportWithLimits(int udp_socket, const UDTEndpoint& local,
                                                            const UDTEndpoint& remote,
                                                            const UDTTransportLimits& limits) {
  TARVO_LOGGER(logger);
  const UDTRole role = ChooseUDTRole(local, remote);
  const std::string remote_host = remote.AddressText();
  logger.Debug("Establishing UDT %s connection: %s:%d -> %s:%d", UDTRoleName(role), local.AddressText().c_str(),
               local.port, remote_host.c_str(), remote.port);

  const UDTHandle handle = ConnectUDT(udp_socket, remote, role, limits.accept_limit_ms);
  if (handle == kNoUDTSocket) return nullptr;

  auto socket = MakeUDTSocket(remote_host + ":" + std::to_string(remote.port), handle);
  std::shared_ptr<IO::Transport> transport = IO::Transport::Create(socket);
  if (!RunUDTHandshake(*transport, role, limits.handshake, [&socket] { return socket->AwaitsAcknowledgement(); })) {
    transport->Terminate();
    return nullptr;
  }
  // The library carries on with its own duplicate of the UDP socket.
  ::close(udp_socket);
  return transport;
}

}  // namespace tarvo::Net

namespace tarvo::IO {

std::shared_ptr<Transport> CreateUDTTransport(int udp_socket, uint32_t local_address, uint16_t local_port,
                                              uint32_t remote_address, uint16_t remote_port) {
  // The default limits apply here, so a Slave waits up to 30000 ms for its Master's connection.
  return Net::CreateUDTTransportWithLimits(udp_socket, {local_address, local_port}, {remote_address, remote_port},
                                           Net::UDTTransportLimits{});
}

}  // namespace tarvo::IO
