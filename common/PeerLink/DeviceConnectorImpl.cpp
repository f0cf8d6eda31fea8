/*
 * Sets up links to peers, each tracked by a ticket registered under its channel or connection id.
 * Sockets come from the TCP listeners or from outgoing connects, and both hand them over through
 * callbacks that hold the connector only weakly. Listeners and TLS context, tickets, UDP sessions
 * and watched links each have their own lock. Cancel and Terminate take entries out under these
 * locks and shut them down after letting go. Outcomes reach the delegate through reports_, which
 * is attached on launch and detached on termination.
 */
#include "common/PeerLink/DeviceConnectorImpl.h"

#include <sys/socket.h>
#include <unistd.h>

#include "common/Core/Logging.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"
#include "common/Net/connect/TCPConnector.h"

namespace tarvo::PeerLink {
namespace {

// ListenOn tries at most this many ports, and fewer when the next candidate would pass 65535.
constexpr int kListenAttempts = 100;

}  // namespace

std::shared_ptr<Session::DeviceConnector> CreateDeviceConnector(ConnectorLimits limits) {
  return std::make_shared<DeviceConnectorImpl>(limits);
}

DeviceConnectorImpl::DeviceConnectorImpl(ConnectorLimits limits)
    : limits_(limits), deadlines_(Core::WorkLoop::Create("peerlink:deadlines")) {
  deadlines_->Launch();
}

DeviceConnectorImpl::~DeviceConnectorImpl() {
  // Does nothing if the connector was never launched or is already terminated, so the deadline
  // loop, which runs from construction on, is ended separately.
  Terminate();
  deadlines_->Terminate(true);
}

// `port` goes both ways: 0 asks for the default port, and on success it holds the port really
// bound, which may differ from the one asked for. When no port could be bound it comes back as 0,
// and launched_ stays false so that Launch can be tried again.
bool DeviceConnectorImpl::Launch(Delegate* delegate, uint16_t& port) {
  TARVO_LOGGER(logger);
  std::lock_guard<std::mutex> hold(state_lock_);
  if (launched_) {
    logger.Error("Allready launched");
    return false;
  }
  if (port == 0) port = limits_.default_port;
  if (!delegate) {
    logger.Error("Bad arguments");
    return false;
  }
  // Attached before listening, because a peer may connect as soon as the port is open.
  reports_->Attach(delegate);
  if (!ListenOn(port)) {
    port = 0;
    return false;
  }
  launched_ = true;
  // IPv6 is optional and uses the port IPv4 settled on. If it fails, the listener is dropped and
  // Launch still succeeds with IPv4 alone.
  if (Core::Tools::IsIPv6Available()) {
    listener_v6_ = Net::TCPAcceptor::Create(AcceptorLimits());
    logger.Debug("Trying to listen IPv6:TCP port: %d", port);
    if (listener_v6_->Launch(AcceptHandler(), std::to_string(port), "::0", false)) {
      logger.Debug("Succesfully opened IPv6:TCP port: %d", port);
    } else {
      logger.Error("Failed to open IPv6:TCP port: %d", port);
      listener_v6_.reset();
    }
  }
  return true;
}

Net::TCPAcceptor::SetupLimits DeviceConnectorImpl::AcceptorLimits() const {
  // The acceptor's set-up deadline bounds the TLS accept, which runs in the
  // handler; a connection that sends nothing, or stalls its TLS set-up, must
  // not keep out a peer.
  return {.deadline_ms = limits_.tls_deadline_ms,
          .max_in_setup = 32,
          .max_in_setup_per_address = 4,
          .first_bytes_ms = limits_.first_bytes_deadline_ms,
          .give_way_after_ms = limits_.setup_give_way_ms};
}

Net::TCPAcceptor::Callback DeviceConnectorImpl::AcceptHandler() {
  // The listeners belong to this object, so a strong reference in their callback would form a
  // cycle and keep the connector alive. The connector must be owned by a shared_ptr, as
  // CreateDeviceConnector does; otherwise the weak pointer is empty and every accepted socket is
  // closed.
  std::weak_ptr<DeviceConnectorImpl> weak = weak_from_this();
  return [weak](int socket, const std::string& peer) {
    if (auto self = weak.lock()) {
      // The empty id marks an accepted connection, for which no ticket is known yet; outgoing
      // connects pass theirs.
      self->OnTCPConnection("", socket, peer);
    } else {
      ::close(socket);
    }
  };
}

bool DeviceConnectorImpl::ListenOn(uint16_t& port) {
  TARVO_LOGGER(logger);
  const Net::TCPAcceptor::Callback handler = AcceptHandler();
  listener_v4_ = Net::TCPAcceptor::Create(AcceptorLimits());
  for (int attempt = 0; attempt < kListenAttempts && port != 0; ++attempt) {
    logger.Debug("Trying to listen IPv4:TCP port: %d", port);
    if (listener_v4_->Launch(handler, std::to_string(port), "0.0.0.0", false)) {
      logger.Debug("Succesfully opened IPv4:TCP port: %d", port);
      return true;
    }
    logger.Error("Failed to open IPv4:TCP port: %d", port);
    // Computed as int so that passing the end of the port range shows. From port 65500 with a
    // remainder of 60, next is 65561, so port becomes 0 and the loop ends; in 16 bits it would
    // have wrapped to 25.
    const int next = port + Core::Tools::Random() % 100 + 1;
    port = next > 0xFFFF ? 0 : static_cast<uint16_t>(next);
  }
  listener_v4_.reset();
  return false;
}

void DeviceConnectorImpl::Terminate() {
  TARVO_LOGGER(logger);
  std::shared_ptr<Net::TCPAcceptor> v4;
  std::shared_ptr<Net::TCPAcceptor> v6;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    // Clearing launched_ under the lock lets just one caller do the teardown; a repeated or
    // concurrent call returns here.
    if (!launched_) return;
    launched_ = false;
    logger.Debug("Terminating...");
    // Moved out so that the listeners are terminated without state_lock_, which code running in a
    // handler may need, for example through Context().
    v4 = std::move(listener_v4_);
    v6 = std::move(listener_v6_);
    context_.reset();
  }
  // First, so that no link that ends from here on reaches the delegate.
  reports_->Detach();
  if (v4) v4->Terminate();
  if (v6) v6->Terminate();
  std::map<std::string, Ticket> tickets;
  {
    std::lock_guard<std::mutex> hold(tickets_lock_);
    tickets.swap(tickets_);
  }
  std::map<std::string, UDPSession> sessions;
  {
    std::lock_guard<std::mutex> hold(udp_lock_);
    sessions.swap(udp_sessions_);
  }
  std::map<IO::Transport*, WatchedLink> links;
  {
    std::lock_guard<std::mutex> hold(links_lock_);
    links.swap(watched_links_);
  }
  // Links still in their handshake would otherwise wait for a peer whose
  // ticket is gone.
  for (auto& [raw, watched] : links) {
    // Watched links are held weakly, so one that has already ended is skipped.
    if (auto transport = watched.transport.lock()) transport->Terminate();
  }
  for (auto& [id, ticket] : tickets) {
    if (ticket.transport) ticket.transport->Terminate();
  }
  for (auto& [id, session] : sessions) {
    if (session.puncher) session.puncher->Shutdown();
  }
  logger.Debug("Terminated.");
}

void DeviceConnectorImpl::SetSSLContext(SSL::ContextPtr context) {
  // Terminate drops the context of a launched connector, so it has to be set again before the
  // connector is used for another launch.
  std::lock_guard<std::mutex> hold(state_lock_);
  context_ = std::move(context);
}

SSL::ContextPtr DeviceConnectorImpl::Context() {
  // Returned by value, so the caller's pointer is unaffected when the context is replaced or
  // dropped later. It is empty after Terminate.
  std::lock_guard<std::mutex> hold(state_lock_);
  return context_;
}

std::optional<Ticket> DeviceConnectorImpl::CopyTicket(const std::string& id) {
  std::lock_guard<std::mutex> hold(tickets_lock_);
  auto found = tickets_.find(id);
  if (found == tickets_.end()) return std::nullopt;
  // This is a snapshot: changes to it do not reach the map, and the ticket may be cancelled as
  // soon as the lock is released.
  return found->second;
}

bool DeviceConnectorImpl::RegisterChannel(const std::string& channel_id, const Json::Value& command) {
  return Register(channel_id, command, true);
}

bool DeviceConnectorImpl::RegisterConnection(const std::string& connection_id, const Json::Value& command) {
  return Register(connection_id, command, false);
}

bool DeviceConnectorImpl::Register(const std::string& id, const Json::Value& message, bool is_channel) {
  TARVO_LOGGER(logger);
  // The id must be non-empty and match the one inside the message, so a ticket cannot be filed
  // under an id its own request does not carry.
  if (id.empty() || id != MemberText(message, is_channel ? "chid" : "cid")) return false;
  // Asked before tickets_lock_ is taken, so that the call into reports_ is not made under that
  // lock.
  const std::string own_node = is_channel ? std::string() : reports_->NodeId();
  std::lock_guard<std::mutex> hold(tickets_lock_);
  // A duplicate is refused and the existing ticket, with its phase and transport, stays as it was.
  if (tickets_.count(id)) {
    logger.Error(is_channel ? "Channel %s is already registered" : "Connection %s is already registered", id.c_str());
    return false;
  }
  std::optional<Ticket> ticket =
      is_channel ? MakeChannelTicket(id, message) : MakeConnectionTicket(id, message, own_node);
  if (!ticket) {
    logger.Error("Connection %s is not related to my node", id.c_str());
    return false;
  }
  logger.Info(is_channel ? "Channel #%s is registered (peer: %s)" : "Connection #%s is registered (peer: %s)",
              id.c_str(), ticket->peer_node_id.c_str());
  tickets_.emplace(id, std::move(*ticket));
  return true;
}

bool DeviceConnectorImpl::ConnectWithTCP(const std::string& id, const Json::Value& addresses,
                                         const std::string& relay_id) {
  TARVO_LOGGER(logger);
  if (!addresses.isArray()) {
    logger.Error("Bad argument: addresses is not array");
    return false;
  }
  if (addresses.empty()) {
    logger.Error("Bad argument: addresses is empty");
    return false;
  }
  Net::TCPConnector::Endpoints endpoints;
  for (const Json::Value& address : addresses) {
    std::string host;
    std::string port;
    // Entries that are not text or do not split into host and port are skipped without failing the
    // call. Given "host:443" and the number 7, just the first can become an endpoint.
    if (address.isString() && Net::Tools::SplitHostPort(address.asString(), host, port)) {
      endpoints.emplace_back(host, port);
    }
  }
  // relay_id decides two things: the connector's mode here and, in the callback, whether the
  // socket is handled as a link to the peer or as one to a relay.
  auto connector = Net::TCPConnector::Create(relay_id.empty() ? Net::TCPConnector::kDirectThenProxy
                                                              : Net::TCPConnector::kProxyWhenEnabled);
  std::weak_ptr<DeviceConnectorImpl> weak = weak_from_this();
  return connector->Connect(std::move(endpoints), [weak, id, relay_id](int socket, const std::string& name) {
    auto self = weak.lock();
    if (!self) {
      // With the connector gone nobody else would close the socket. The callback can also bring
      // kNoSocket, which the two handlers below receive unfiltered and have to deal with.
      if (socket != Net::Tools::kNoSocket) ::close(socket);
    } else if (relay_id.empty()) {
      self->OnTCPConnection(id, socket, name);
    } else {
      self->OnRelayConnection(id, relay_id, socket, name);
    }
  });
}

bool DeviceConnectorImpl::GetPhase(const std::string& id, std::string& phase) {
  std::lock_guard<std::mutex> hold(tickets_lock_);
  auto found = tickets_.find(id);
  // `phase` is left untouched when there is no such ticket.
  if (found == tickets_.end()) return false;
  phase = found->second.phase;
  return true;
}

bool DeviceConnectorImpl::Cancel(const std::string& id) {
  TARVO_LOGGER(logger);
  Ticket ticket;
  {
    std::lock_guard<std::mutex> hold(tickets_lock_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      logger.Error("Channel %s not found", id.c_str());
      return false;
    }
    ticket = std::move(found->second);
    // Erasing under the lock decides who cancels: a second Cancel for this id finds nothing, so
    // the failure is reported once.
    tickets_.erase(found);
    // The exchange's socket is closed only after it has left this map.
    const auto exchange = relay_exchanges_.find(id);
    // Only shut down, not closed: this ends blocking calls on the socket but leaves the descriptor
    // to the exchange. Holding tickets_lock_ while the entry is in the map ensures the number has
    // not been closed and reused for something else.
    if (exchange != relay_exchanges_.end()) ::shutdown(exchange->second, SHUT_RDWR);
  }
  std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
  {
    std::lock_guard<std::mutex> hold(udp_lock_);
    // The session goes too: a cancelled ticket must not have a failed
    // punch bind again and report a new endpoint.
    auto found = udp_sessions_.find(id);
    if (found != udp_sessions_.end()) {
      puncher = found->second.puncher;
      udp_sessions_.erase(found);
    }
  }
  if (puncher) {
    logger.Info("Canceling udp connection #%s", id.c_str());
    // Called after udp_lock_ is released, on a copied pointer that keeps the puncher alive
    // although its session is erased.
    puncher->Shutdown();
  }
  if (ticket.transport) ticket.transport->Terminate();
  logger.Info("Canceled peer connection #%s", id.c_str());
  if (ticket.is_channel) {
    // The report carries the phase the ticket had reached. Values are captured by copy because the
    // local ticket may be gone by the time the delegate is called.
    reports_->Post([id, phase = ticket.phase](Delegate& delegate) {
      delegate.DeviceConnectorFailedToEstablishChannel(id, phase, 0);
    });
  } else {
    reports_->Post([id, device = MemberText(ticket.request, "devid"), phase = ticket.phase](Delegate& delegate) {
      delegate.DeviceConnectorFailedToEstablishConnection(id, device, phase, 0);
    });
  }
  return true;
}

void DeviceConnectorImpl::CancelAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> hold(tickets_lock_);
    // The ids are copied first because Cancel takes tickets_lock_ itself and erases from the map.
    // A ticket that disappears in between just makes Cancel return false, and one registered after
    // the copy is not cancelled.
    for (const auto& [id, ticket] : tickets_) ids.push_back(id);
  }
  for (const std::string& id : ids) Cancel(id);
}

}  // namespace tarvo::PeerLink
