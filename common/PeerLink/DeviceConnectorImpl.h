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

// The session's connector: keeps a ticket for each channel and device
// connection the account server announces, makes its link (TCP to the
// peer's addresses, through a relay, or over a punched UDP hole) or accepts
// it on its TCP listeners, runs the handshake that names the ticket and
// checks the peer's certificate, and hands the finished link, or the
// failure, to the delegate on the session loop. The workers that make links
// complete on their own threads; the handshake runs on each link's receive
// loop; "peerlink:deadlines" ends a link whose handshake does not come in
// time. Any thread may call it.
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
  // The tests' way to call a step bound to a loop from another thread.
  friend struct DeviceConnectorImplTestPeer;

  // One link on its way through the handshake. `id` is the ticket the link
  // was made for, empty for a link that was accepted and has not named its
  // ticket yet; `peer` is what its TLS certificate said (none over UDP,
  // which carries no TLS).
  struct Link {
    std::string id;
    std::shared_ptr<IO::Transport> transport;
    std::optional<PeerIdentity> peer;
    // Reads the peer's handshake first and answers it: an accepted link, or
    // the TLS server role of a relayed one.
    bool answers = false;
    // The source address of an accepted link, for its share of the places.
    std::string address;
    // Whether the next read is a header (else the handshake's body).
    bool expecting_header = true;
    bool accepted() const { return id.empty(); }
  };
  using LinkPtr = std::shared_ptr<Link>;
  static LinkPtr NewLink(std::string id, std::shared_ptr<IO::Transport> transport, std::optional<PeerIdentity> peer,
                         bool answers);

  // A link waiting for its handshake, in order of arrival.
  struct WatchedLink {
    uint64_t order = 0;
    std::string address;  // empty for a link this node made
    std::weak_ptr<IO::Transport> transport;
  };

  struct UDPSession {
    std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
    Net::NATT::IPv4 own_address;
    uint16_t own_port = 0;
    Net::NATT::IPv4 peer_address;
    uint16_t peer_port = 0;
    bool is_connection = false;
    // A punch runs, until its completion: a second start would wait for it
    // under the lock its completion takes.
    bool punching = false;
  };

  bool Register(const std::string& id, const Json::Value& message, bool is_channel);
  Net::TCPAcceptor::SetupLimits AcceptorLimits() const;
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
  // A failed link: an accepted one has not shown it is any ticket's peer and
  // is dropped, leaving every ticket as it was; the others fail their own.
  void FailLink(const LinkPtr& link, int result);
  // Whether some ticket waits for the peer of this certificate.
  bool SomeTicketExpects(const PeerIdentity& peer);
  // Ends the link at the handshake deadline unless it completed before. An
  // accepted link takes one of the places for links waiting for their
  // handshake; past the bound in all or for its address, the oldest such
  // link goes.
  void WatchLink(const LinkPtr& link);
  void UnwatchLink(const std::shared_ptr<IO::Transport>& transport);
  // On "peerlink:deadlines": ends the link unless its handshake came.
  void OnHandshakeDeadline(const std::weak_ptr<IO::Transport>& weak_transport);
  // Under links_lock_: the accepted link to close so that the new one from
  // `address` fits, if any.
  std::shared_ptr<IO::Transport> OldestOverBoundLocked(const std::string& address);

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

  // Guards launched_, the TLS context and the two listeners.
  std::mutex state_lock_;
  bool launched_ = false;
  SSL::ContextPtr context_;
  std::shared_ptr<Net::TCPAcceptor> listener_v4_;
  std::shared_ptr<Net::TCPAcceptor> listener_v6_;

  // Guards the tickets (each ticket's fields too) and the relay exchanges.
  std::mutex tickets_lock_;
  std::map<std::string, Ticket> tickets_;
  // Id -> the socket of its relay exchange under way, which Cancel shuts
  // down so that the exchange ends at once. Under tickets_lock_.
  std::map<std::string, int> relay_exchanges_;

  // Guards the UDP sessions, by ticket id.
  std::mutex udp_lock_;
  std::map<std::string, UDPSession> udp_sessions_;

  std::mutex links_lock_;  // guards watched_links_ and next_link_order_
  std::map<IO::Transport*, WatchedLink> watched_links_;
  uint64_t next_link_order_ = 0;
};

}  // namespace tarvo::PeerLink
