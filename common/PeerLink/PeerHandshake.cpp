/*
 * Takes a peer link from a connected TCP socket to a checked handshake. OnTCPConnection wraps the
 * socket in TLS; an outgoing link then sends its handshake through OnTransportCreated, while an
 * accepted one starts by reading. Both read through AwaitBytes and OnRecv, first a header and then
 * a body, and ProcessHandshake checks the body against a ticket, answers where the link has to and
 * calls CompleteConnection. tickets_lock_ guards the tickets and links_lock_ the links still
 * waiting; neither is held here while a packet is sent or a transport terminated.
 */
#include <unistd.h>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/PeerLink/DeviceConnectorImpl.h"
#include "common/PeerLink/PeerLinkWire.h"

namespace tarvo::PeerLink {

// An empty id marks an accepted socket, which belongs to no ticket yet, so its failures are only
// logged; an outgoing failure is reported under its id with -1. Until a transport exists this
// method has to close the socket itself; from then on the link is ended through Terminate.
void DeviceConnectorImpl::OnTCPConnection(const std::string& id, int socket, const std::string& name) {
  TARVO_LOGGER(logger);
  const bool incoming = id.empty();
  if (socket == Net::Tools::kNoSocket) {
    if (incoming) {
      logger.Warning("Incomming TCP channel with '%s' failed", name.c_str());
    } else {
      logger.Warning("Outgoing TCP channel %s failed", id.c_str());
      CompleteConnection(id, {}, -1);
    }
    return;
  }
  PeerIdentity peer;
  auto transport = CreatePeerTLSTransport(name, socket, Context(), incoming, limits_.tls_deadline_ms, peer);
  if (!transport) {
    logger.Error("Failed to create SSL Transport with '%s'", name.c_str());
    ::close(socket);
    if (!incoming) CompleteConnection(id, {}, -1);
    return;
  }
  logger.Info("Successful %s connection with '%s'", incoming ? "Incomming" : "Outgoing", name.c_str());
  auto link = NewLink(id, transport, peer, incoming);
  if (incoming) {
    // A certificate no ticket waits for is no peer of ours: it must not
    // hold a place among the links waiting for their handshake.
    if (!SomeTicketExpects(peer)) {
      logger.Warning("No ticket waits for node '%s' (certificate %s); closing its link from '%s'",
                     peer.node_id.c_str(), peer.serial.c_str(), name.c_str());
      transport->Terminate();
      return;
    }
    // The address has to be set before WatchLink, which counts a link against the waiting limits
    // only when it has one.
    std::string port;
    Net::Tools::SplitHostPort(name, link->address, port);
    logger.Info("Waiting for Handshake from peer '%s'...", name.c_str());
    WatchLink(link);
    if (!AwaitBytes(link, kHeaderSize)) DropLink(link);
    return;
  }
  // The ticket may be canceled while TCP and TLS are being set up, so it is looked up after them;
  // once it is gone there is nothing left to complete.
  std::optional<Ticket> ticket = CopyTicket(id);
  if (!ticket) {
    logger.Error("Connection %s not found", id.c_str());
    transport->Terminate();
    return;
  }
  if (!PeerMatchesTicket(*ticket, peer)) {
    transport->Terminate();
    CompleteConnection(id, {}, -1);
    return;
  }
  OnTransportCreated(link);
}

DeviceConnectorImpl::LinkPtr DeviceConnectorImpl::NewLink(std::string id, std::shared_ptr<IO::Transport> transport,
                                                          std::optional<PeerIdentity> peer, bool answers) {
  auto link = std::make_shared<Link>();
  link->id = std::move(id);
  link->transport = std::move(transport);
  link->peer = std::move(peer);
  link->answers = answers;
  return link;
}

void DeviceConnectorImpl::OnTransportCreated(const LinkPtr& link) {
  TARVO_LOGGER(logger);
  const std::string name = link->transport->GetName();
  WatchLink(link);
  // The side that connected speaks first: the answering side sends its handshake only after it has
  // checked ours, so waiting here before sending would leave both sides waiting until the
  // deadline.
  if (!SendHandshake(link->transport, link->id)) {
    logger.Error("We've connected with '%s', but channel %s was canceled. Shutting down...", name.c_str(),
                 link->id.c_str());
    CompleteConnection(link->id, link->transport, -1);
    return;
  }
  logger.Info("Waiting for Handshake from peer '%s'...", name.c_str());
  if (!AwaitBytes(link, kHeaderSize)) CompleteConnection(link->id, link->transport, -1);
}

bool DeviceConnectorImpl::SendHandshake(const std::shared_ptr<IO::Transport>& transport, const std::string& id) {
  TARVO_LOGGER(logger);
  // NodeId takes a lock of its own and calls the delegate, so it is fetched before tickets_lock_
  // is taken, not under it.
  const std::string own_node = reports_->NodeId();
  Json::Value handshake;
  {
    std::lock_guard<std::mutex> hold(tickets_lock_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) return false;
    handshake = BuildHandshake(found->second, own_node, limits_.connection_offers);
  }
  if (handshake.isNull()) return false;
  const std::string text = Core::JsonText::WriteCompact(handshake);
  logger.Debug("Sending handshake to %s: %s", transport->GetName().c_str(), text.c_str());
  const std::vector<uint8_t> packet = MakePacket(kHandshakePacket, text);
  // A partly sent packet counts as a failure, since the peer could not read a whole handshake from
  // it.
  return transport->Send(packet.data(), packet.size()) == static_cast<int>(packet.size());
}

bool DeviceConnectorImpl::AwaitBytes(const LinkPtr& link, size_t count) {
  std::weak_ptr<DeviceConnectorImpl> weak = weak_from_this();
  // The callback owns the link, because watched_links_ keeps only a weak pointer to the transport.
  // It holds the connector weakly, so a read that ends after the connector is gone just closes the
  // transport.
  return link->transport->RecvExact(count, [weak, link](const uint8_t* data, size_t size, int error) {
    if (auto self = weak.lock()) {
      self->OnRecv(link, data, size, error);
    } else {
      link->transport->Terminate();
    }
  });
}

void DeviceConnectorImpl::OnRecv(const LinkPtr& link, const uint8_t* data, size_t size, int error) {
  TARVO_LOGGER(logger);
  if (error != 0 || size == 0) {
    if (link->accepted()) {
      logger.Warning("Incomming Transport with '%s' failed: %d", link->transport->GetName().c_str(), error);
    } else {
      logger.Warning("Outgoing Transport of connection %s failed: %d", link->id.c_str(), error);
    }
    // A close without an error code comes as size 0 and error 0; it is turned into -1 because 0 is
    // the result of a link that succeeded.
    FailLink(link, error ? error : -1);
    return;
  }
  // A body may be 8 bytes long too, so the size alone cannot tell it from a header;
  // expecting_header does.
  if (size == kHeaderSize && link->expecting_header) {
    const Header header = DecodeHeader(data);
    // Eight zero bytes decode to this type and are skipped. The deadline was set once in
    // WatchLink, so a run of such packets does not extend it.
    if (header.type == kEmptyPacket) {
      logger.Debug("Rescheduling handshake reception one more time");
      if (!AwaitBytes(link, kHeaderSize)) FailLink(link, -1);
      return;
    }
    if (!IsHandshakeHeader(header)) {
      logger.Error("Unexpected packet type received: 0x%x (%u bytes)", header.type, header.size);
      FailLink(link, -1);
      return;
    }
    logger.Debug("Got handshake header, expecting %d bytes", static_cast<int>(header.size));
    // Cleared before the next read is queued, so that its callback sees the new state however soon
    // it runs.
    link->expecting_header = false;
    if (!AwaitBytes(link, header.size)) FailLink(link, -1);
    return;
  }
  Json::Value value;
  if (!ReadHandshakeText(data, size, value)) {
    logger.Error("Failed to process handshake packet");
    DropLink(link);
    return;
  }
  ProcessHandshake(link, value);
}

void DeviceConnectorImpl::ProcessHandshake(const LinkPtr& link, const Json::Value& value) {
  TARVO_LOGGER(logger);
  const std::string text = Core::JsonText::WriteCompact(value);
  logger.Debug("Got handshake: %s", text.c_str());
  std::string id;
  bool is_channel = false;
  if (!ReadHandshakeId(value, id, is_channel)) {
    logger.Error("We've got incomplete connection handshake: %s", text.c_str());
    DropLink(link);
    return;
  }
  // A link made for a ticket must name that ticket and no other.
  if (!link->accepted() && id != link->id) {
    logger.Error("Handshake mismatch: %s", text.c_str());
    FailLink(link, -1);
    return;
  }
  int result = 0;
  {
    // One hold covers the checks and AgreeOffers, so the ticket cannot be canceled or changed
    // between being matched and being updated.
    std::lock_guard<std::mutex> hold(tickets_lock_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      logger.Error("We've got Incomming connection handshake w/o registered Ticket: %s", text.c_str());
      result = -1;
    } else if (found->second.is_channel != is_channel) {
      logger.Error("Handshake type mismatch: %s", text.c_str());
      result = -1;
    } else if (!HandshakeMatches(found->second, value)) {
      logger.Error("Handshake mismatch: %s", text.c_str());
      result = -1;
    } else if (!HandshakeAuthentic(found->second, value, limits_.connection_offers)) {
      logger.Error("Handshake not made with the connection's key: %s", text.c_str());
      result = -1;
    } else if (link->answers && link->peer && !PeerMatchesTicket(found->second, *link->peer)) {
      // For an accepted link, SomeTicketExpects showed only that some ticket fits this
      // certificate. The ticket now named has to fit it as well: a peer expected by ticket A that
      // names ticket B ends here.
      result = -1;
    } else if (!is_channel) {
      AgreeOffers(limits_.connection_offers, value, found->second.request);
    }
  }
  // Until its certificate and handshake both matched, an accepted link may
  // be anyone's: its failure leaves the ticket it named as it was.
  if (result != 0) {
    FailLink(link, result);
    return;
  }
  if (link->answers) {
    logger.Debug("Responding on Incomming connection with handshake...");
    if (!SendHandshake(link->transport, id)) {
      logger.Error("Failed to send handshake response for channel/connection '%s'", id.c_str());
      result = -1;
    }
  }
  // The link has passed its checks by now, so even an answer that could not be sent completes the
  // ticket, with -1.
  CompleteConnection(id, link->transport, result);
}

// The entry goes first, so that a deadline firing later finds nothing and does not report this
// link as late.
void DeviceConnectorImpl::DropLink(const LinkPtr& link) {
  UnwatchLink(link->transport);
  link->transport->Terminate();
}

void DeviceConnectorImpl::FailLink(const LinkPtr& link, int result) {
  if (link->accepted()) {
    DropLink(link);
  } else {
    CompleteConnection(link->id, link->transport, result);
  }
}

bool DeviceConnectorImpl::SomeTicketExpects(const PeerIdentity& peer) {
  std::lock_guard<std::mutex> hold(tickets_lock_);
  for (const auto& [id, ticket] : tickets_) {
    if (IdentityMatchesTicket(ticket, peer)) return true;
  }
  return false;
}

// The caller holds links_lock_ and has not yet entered the new link. The limit per address comes
// before the overall one, so a crowded address loses its own oldest link and not another's. With a
// limit of 4 and 4 links waiting from one address, a fifth pushes out the first and the count
// stays at 4. Links without an address are neither counted nor chosen.
std::shared_ptr<IO::Transport> DeviceConnectorImpl::OldestOverBoundLocked(const std::string& address) {
  int in_all = 0;
  int from_address = 0;
  const WatchedLink* oldest = nullptr;
  const WatchedLink* oldest_from_address = nullptr;
  for (const auto& [raw, watched] : watched_links_) {
    if (watched.address.empty()) continue;
    ++in_all;
    if (!oldest || watched.order < oldest->order) oldest = &watched;
    if (watched.address != address) continue;
    ++from_address;
    if (!oldest_from_address || watched.order < oldest_from_address->order) oldest_from_address = &watched;
  }
  const WatchedLink* victim = from_address >= limits_.max_waiting_links_per_address ? oldest_from_address
                              : in_all >= limits_.max_waiting_links                 ? oldest
                                                                                    : nullptr;
  if (!victim) return nullptr;
  // Taken before the erase, which destroys the element victim points to. It is null if the
  // transport is already gone, but the entry is removed all the same.
  std::shared_ptr<IO::Transport> transport = victim->transport.lock();
  for (auto it = watched_links_.begin(); it != watched_links_.end(); ++it) {
    if (&it->second == victim) {
      watched_links_.erase(it);
      break;
    }
  }
  return transport;
}

void DeviceConnectorImpl::WatchLink(const LinkPtr& link) {
  TARVO_LOGGER(logger);
  std::weak_ptr<IO::Transport> weak_transport = link->transport;
  // Terminated only after links_lock_ is released: the read that fails can lead to DropLink, whose
  // UnwatchLink takes the same lock.
  std::shared_ptr<IO::Transport> evicted;
  {
    std::lock_guard<std::mutex> hold(links_lock_);
    if (!link->address.empty()) evicted = OldestOverBoundLocked(link->address);
    watched_links_[link->transport.get()] = WatchedLink{next_link_order_++, link->address, weak_transport};
  }
  if (evicted) {
    logger.Warning("Too many links wait for their handshake; closing the oldest, '%s'", evicted->GetName().c_str());
    // Its pending read fails, and the link ends as a failed read does.
    evicted->Terminate();
  }
  std::weak_ptr<DeviceConnectorImpl> weak = weak_from_this();
  // The delayed task holds both objects weakly, so a pending deadline keeps neither the connector
  // nor a finished link alive.
  deadlines_->PostDelayed(limits_.handshake_deadline_ms, [weak, weak_transport] {
    if (auto self = weak.lock()) self->OnHandshakeDeadline(weak_transport);
  });
}

void DeviceConnectorImpl::OnHandshakeDeadline(const std::weak_ptr<IO::Transport>& weak_transport) {
  TARVO_CHECK_ON_LOOP(deadlines_);
  // Holding the transport keeps its address from being reused, so the raw pointer used as key
  // below can only mean this link.
  auto transport = weak_transport.lock();
  if (!transport) return;
  {
    std::lock_guard<std::mutex> hold(links_lock_);
    // Whoever erases the entry first decides the outcome: if the link was unwatched before, the
    // deadline leaves it alone.
    if (!watched_links_.erase(transport.get())) return;
  }
  TARVO_LOGGER(logger);
  logger.Error("No handshake from '%s' in time", transport->GetName().c_str());
  // The pending read fails, and the link ends as a failed read does.
  transport->Terminate();
}

void DeviceConnectorImpl::UnwatchLink(const std::shared_ptr<IO::Transport>& transport) {
  if (!transport) return;
  std::lock_guard<std::mutex> hold(links_lock_);
  watched_links_.erase(transport.get());
}

}  // namespace tarvo::PeerLink
