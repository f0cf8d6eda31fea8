#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/NATT/NATTTools.h"
#include "common/Net/SSLContext.h"
#include "common/Session/SessionInfo.h"

namespace tarvo {
namespace IO {
class Transport;
}

// Sets up the peer channels and device connections of a session: listens for
// peers on TCP and opens links to them. What the session itself needs of it
// is declared here. Each channel or device connection the account server
// announces gets a ticket, keyed by its "chid" or "cid", that lives until
// its link is established, fails or is cancelled; the outcome reaches the
// delegate.
class Session::DeviceConnector {
 public:
  // Implemented by the session; events arrive on the session loop.
  class Delegate : public Session::Info {
   public:
    // The outcome of a ticket; `parameters` is the account server's command
    // that registered it. On the session loop.
    virtual void DeviceConnectorEstablishedChannel(const std::string& channel_id, const Json::Value& parameters,
                                                   std::shared_ptr<IO::Transport> transport) = 0;
    virtual void DeviceConnectorEstablishedConnection(const std::string& connection_id, const Json::Value& parameters,
                                                      std::shared_ptr<IO::Transport> transport) = 0;
    virtual void DeviceConnectorFailedToEstablishChannel(const std::string& channel_id, const std::string& phase,
                                                         int error) = 0;
    virtual void DeviceConnectorFailedToEstablishConnection(const std::string& connection_id,
                                                            const std::string& device_id, const std::string& phase,
                                                            int error) = 0;
    // A hole puncher bound its local UDP endpoint.
    virtual void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address,
                                                  uint16_t port, bool is_connection) = 0;
    virtual void DeviceConnectorUsesChannelForChat(const std::string& node_id,
                                                   std::shared_ptr<IO::Transport> transport) = 0;
    // A kept connection's new link.
    virtual void DeviceConnectorReconnectingOK(const std::string& connection_id,
                                               std::shared_ptr<IO::Transport> transport, const std::string& key) = 0;
  };

  virtual ~DeviceConnector() = default;

  // Starts listening on `port` (any free port when 0) and writes back the
  // port it bound, 0 when it bound none. False when launched already.
  virtual bool Launch(Delegate* delegate, uint16_t& port) = 0;
  // Stops listening and drops every pending ticket.
  virtual void Terminate() = 0;
  // The identity new peer links use from now on; always accepted.
  virtual void SetSSLContext(SSL::ContextPtr context) = 0;
  // Cancels every pending channel and connection ticket.
  virtual void CancelAll() = 0;

  // --- Tickets of the account server's commands ---------------------------

  // A ticket from the command that announced the channel ("peer_nid",
  // "peer_crt", "phase"); false when `channel_id` is empty, differs from the
  // command's "chid" or is registered already.
  virtual bool RegisterChannel(const std::string& channel_id, const Json::Value& command) = 0;
  // Likewise for a device connection ("cid", "nid_client", "nid_server",
  // "ssl_crt_other", "phase"); also false when neither end is this node.
  virtual bool RegisterConnection(const std::string& connection_id, const Json::Value& command) = 0;
  // Connects a ticket to the first endpoint of `addresses` (an array of
  // "host:port" or "[v6 host]:port" texts) that answers, through the relay
  // `relay_id` unless it is empty. False when the attempt did not start (the
  // list is empty or not an array).
  virtual bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& relay_id) = 0;
  // Binds a hole puncher for a ticket on `local_address` and reports its
  // endpoint to the delegate with `is_connection`; false when it could not.
  virtual bool PrepareUDP2(const std::string& id, const Net::NATT::IPv4& local_address, bool is_connection) = 0;
  // Punches the prepared ticket's hole towards the peer; false when no
  // puncher was prepared for `id`.
  virtual bool ConnectWithUDP(const std::string& id, const Net::NATT::IPv4& peer_address, uint16_t peer_port) = 0;
  // The phase the ticket was registered with; false when there is no ticket.
  virtual bool GetPhase(const std::string& id, std::string& phase) = 0;
  // Drops the ticket and reports it failed (code 0); false when there is none.
  virtual bool Cancel(const std::string& id) = 0;
  // Hands an established channel over to what the account server's
  // "chan_use" names ("use": "chat", "dev" or "reconnect_dev"); false, with
  // the channel released, when it cannot be used so.
  virtual bool UseChannel(const Json::Value& command) = 0;
};

}  // namespace tarvo
