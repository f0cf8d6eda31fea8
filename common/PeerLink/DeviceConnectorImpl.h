#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/Net/NATT/UDPHolePuncher.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/Tools.h"
#include "common/Net/Transport.h"
#include "common/PeerLink/PeerCertificate.h"
#include "common/PeerLink/PeerConnector.h"
#include "common/PeerLink/Reports.h"
#include "common/PeerLink/Ticket.h"

namespace tarvo::PeerLink {

class DeviceConnectorImpl : public Session::DeviceConnector,
                            public std::enable_shared_from_this<DeviceConnectorImpl> {
 public:
  explicit DeviceConnectorImpl(ConnectorLimits limits);
  ~DeviceConnectorImpl() override;

  bool Launch(Delegate* delegate, uint16_t& port) override;
  void Terminate() override;
  void SetSSLContext(SSL::ContextPtr context) override;
  void CancelAll() override;
  bool RegisterChannel(const std::string& channel_id, const Json::Value& command) override;
  bool RegisterConnection(const std::string& connection_id, const Json::Value& command) override;
  bool ConnectWithTCP(const std::string& id, const Json::Value& addresses, const std::string& relay_id) override;
  bool PrepareUDP2(const std::string& id, const Net::NATT::IPv4& local_address, bool is_connection) override;
  bool ConnectWithUDP(const std::string& id, const Net::NATT::IPv4& peer_address, uint16_t peer_port) override;
  bool GetPhase(const std::string& id, std::string& phase) override;
  bool Cancel(const std::string& id) override;
  bool UseChannel(const Json::Value& command) override;

  // --- Completions of the workers that make links ---
  void OnTCPConnection(const std::string& id, int socket, const std::string& name);
  void OnRelayConnection(const std::string& id, const std::string& relay_id, int socket, const std::string& name);
  void OnUDPConnection(const std::string& id, int socket, const std::string& name);

 private:
  // One link on its way through the handshake. An empty id is a link that
  // was accepted and has not named its ticket yet; `peer` is what its TLS
  // certificate said (none over UDP, which carries no TLS).
  struct Link {
    std::string id;
    std::shared_ptr<IO::Transport> transport;
    std::optional<PeerIdentity> peer;
    // Whether the next read is a header (else the handshake's body).
    bool expecting_header = true;
    bool incoming() const { return id.empty(); }
  };
  using LinkPtr = std::shared_ptr<Link>;

  struct UDPSession {
    std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
    Net::NATT::IPv4 own_address;
    uint16_t own_port = 0;
    Net::NATT::IPv4 peer_address;
    uint16_t peer_port = 0;
    bool is_connection = false;
  };

  bool Register(const std::string& id, const Json::Value& message, bool is_channel);
  Net::TCPAcceptor::Callback AcceptHandler();
  bool ListenOn(uint16_t& port);
  SSL::ContextPtr Context();
  std::optional<Ticket> CopyTicket(const std::string& id);

  // --- The handshake ---
  bool SendHandshake(const std::shared_ptr<IO::Transport>& transport, const std::string& id);
  bool AwaitBytes(const LinkPtr& link, size_t count);
  void OnRecv(const LinkPtr& link, const uint8_t* data, size_t size, int error);
  void ProcessHandshake(const LinkPtr& link, const Json::Value& value);
  void OnTransportCreated(const LinkPtr& link);
  // A link that names no ticket ends without a completion.
  void DropLink(const LinkPtr& link);
  // Ends the link at the handshake deadline unless it completed before.
  void WatchLink(const LinkPtr& link);
  void UnwatchLink(const std::shared_ptr<IO::Transport>& transport);

  // --- Completion of a ticket ---
  void CompleteConnection(const std::string& id, std::shared_ptr<IO::Transport> transport, int result);
  bool CompleteChannelTicketLocked(const std::string& id, Ticket& ticket, std::shared_ptr<IO::Transport> transport,
                                   int result);
  void CompleteConnectionTicketLocked(const std::string& id, Ticket& ticket,
                                      std::shared_ptr<IO::Transport> transport, int result);
  void FailChannelTicketLocked(const std::string& id, Ticket& ticket, std::shared_ptr<IO::Transport> transport,
                               int result);
  void ReleaseChannels(const Json::Value& channel_ids);

  const ConnectorLimits limits_;
  const std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  const std::shared_ptr<Core::WorkLoop> deadlines_;

  std::mutex state_lock_;
  bool launched_ = false;
  SSL::ContextPtr context_;
  std::shared_ptr<Net::TCPAcceptor> listener_v4_;
  std::shared_ptr<Net::TCPAcceptor> listener_v6_;

  std::mutex tickets_lock_;
  std::map<std::string, Ticket> tickets_;
  // Id -> the socket of its relay exchange under way, which Cancel shuts
  // down so that the exchange ends at once. Under tickets_lock_.
  std::map<std::string, int> relay_exchanges_;

  std::mutex udp_lock_;
  std::map<std::string, UDPSession> udp_sessions_;

  std::mutex links_lock_;
  std::map<IO::Transport*, std::weak_ptr<IO::Transport>> watched_links_;
};

}  // namespace tarvo::PeerLink
