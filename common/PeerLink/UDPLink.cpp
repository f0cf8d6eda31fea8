/*
 * Makes a link over UDP by hole punching and runs UDT over the punched socket. PrepareUDP2 binds a
 * puncher and opens a session, ConnectWithUDP aims it at the peer, and OnUDPConnection takes the
 * outcome: after a failure it binds again for another attempt, after success it hands the new
 * transport to OnTransportCreated. The sessions are guarded by udp_lock_, which is released before
 * the delegate or CompleteConnection is called.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include "common/Core/Logging.h"
#include "common/Net/udt/UDTTransport.h"
#include "common/PeerLink/DeviceConnectorImpl.h"

namespace tarvo::PeerLink {

bool DeviceConnectorImpl::PrepareUDP2(const std::string& id, const Net::NATT::IPv4& local_address,
                                      bool is_connection) {
  TARVO_LOGGER(logger);
  Net::NATT::IPv4 own_address;
  uint16_t own_port = 0;
  {
    std::lock_guard<std::mutex> hold(udp_lock_);
    if (udp_sessions_.count(id)) {
      logger.Error("Puncher of channel #%s already exists", id.c_str());
      return false;
    }
    auto puncher = Net::NATT::UDPHolePuncher::Create(local_address, 0);
    // A failed bind leaves no session behind, so the same id can be prepared again.
    if (!puncher || !puncher->Bind(own_address, own_port)) return false;
    UDPSession session;
    session.puncher = std::move(puncher);
    session.own_address = own_address;
    session.own_port = own_port;
    session.is_connection = is_connection;
    udp_sessions_.emplace(id, std::move(session));
  }
  // Called with udp_lock_ released, since a delegate that went on to ConnectWithUDP from here
  // would block on it.
  reports_->Direct([&](Delegate& delegate) {
    delegate.DeviceConnectorBoundUDPEndpoint2(id, own_address, own_port, is_connection);
  });
  return true;
}

bool DeviceConnectorImpl::ConnectWithUDP(const std::string& id, const Net::NATT::IPv4& peer_address,
                                         uint16_t peer_port) {
  TARVO_LOGGER(logger);
  std::lock_guard<std::mutex> hold(udp_lock_);
  auto found = udp_sessions_.find(id);
  if (found == udp_sessions_.end()) {
    logger.Warning("No puncher for UDP #%s", id.c_str());
    return false;
  }
  if (found->second.punching) {
    logger.Warning("UDP #%s punches already; a second start is refused", id.c_str());
    return false;
  }
  // Stays set until OnUDPConnection clears it. After a failed attempt that could bind again, the
  // session can thus be started once more, even with another peer address.
  found->second.punching = true;
  found->second.peer_address = peer_address;
  found->second.peer_port = peer_port;
  // A weak reference, so that the puncher does not keep the connector alive. If the connector is
  // gone when the socket arrives, nobody else would close it, so the callback does.
  std::weak_ptr<DeviceConnectorImpl> weak = weak_from_this();
  found->second.puncher->Launch(peer_address.to_string(), std::to_string(peer_port),
                                [weak, id](int socket, const std::string& name) {
                                  if (auto self = weak.lock()) {
                                    self->OnUDPConnection(id, socket, name);
                                  } else if (socket != Net::Tools::kNoSocket) {
                                    ::close(socket);
                                  }
                                });
  return true;
}

void DeviceConnectorImpl::OnUDPConnection(const std::string& id, int socket, const std::string& name) {
  TARVO_LOGGER(logger);
  std::unique_lock<std::mutex> hold(udp_lock_);
  auto found = udp_sessions_.find(id);
  // CompleteConnection may have removed the session while the puncher worked; the socket then has
  // no owner but this method.
  if (found == udp_sessions_.end()) {
    if (socket != Net::Tools::kNoSocket) ::close(socket);
    logger.Error("Unable to find UDP session of connection #%s", id.c_str());
    return;
  }
  UDPSession& session = found->second;
  session.punching = false;
  if (socket == Net::Tools::kNoSocket) {
    // Binding again overwrites the session's address and port, so the delegate is told the new
    // ones just as after PrepareUDP2.
    if (session.puncher->Bind(session.own_address, session.own_port)) {
      // Copied while the lock is held, because after the unlock another thread may erase the
      // session that `session` refers to.
      const Net::NATT::IPv4 address = session.own_address;
      const uint16_t port = session.own_port;
      const bool is_connection = session.is_connection;
      hold.unlock();
      reports_->Direct([&](Delegate& delegate) {
        delegate.DeviceConnectorBoundUDPEndpoint2(id, address, port, is_connection);
      });
      return;
    }
    // CompleteConnection takes udp_lock_ itself, and a std::mutex must not be locked twice by one
    // thread.
    hold.unlock();
    logger.Error("Unable to switch UDP connection with %s to UDT", name.c_str());
    CompleteConnection(id, {}, -1);
    return;
  }
  // The puncher's work ends with the socket it hands over, and so does the
  // session: the UDT set-up waits for the peer up to its own limits, and no
  // completion of another link nor command of the session's may wait for it
  // on the lock, nor may a cancel wait for it by joining this worker.
  const uint32_t own_address = htonl(session.own_address.to_uint());
  const uint16_t own_port = session.own_port;
  const uint32_t peer_address = htonl(session.peer_address.to_uint());
  const uint16_t peer_port = session.peer_port;
  udp_sessions_.erase(found);
  hold.unlock();
  auto transport = IO::CreateUDTTransport(socket, own_address, own_port, peer_address, peer_port);
  // When no transport comes of it, the socket is still this method's to close.
  if (!transport) {
    logger.Error("Unable to switch UDP connection with %s to UDT", name.c_str());
    ::close(socket);
    CompleteConnection(id, {}, -1);
    return;
  }
  // Both nodes send first over UDP; no certificate is there to check.
  OnTransportCreated(NewLink(id, transport, std::nullopt, false));
}

}  // namespace tarvo::PeerLink
