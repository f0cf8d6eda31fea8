#include <unistd.h>

#include <future>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/connect/DeadlineIO.h"
#include "common/PeerLink/DeviceConnectorImpl.h"
#include "common/PeerLink/PeerLinkWire.h"

namespace tarvo::PeerLink {
namespace {

int64_t ToNumber(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (...) {
    return 0;
  }
}

}  // namespace

void DeviceConnectorImpl::OnRelayConnection(const std::string& id, const std::string& relay_id, int socket,
                                            const std::string&) {
  TARVO_LOGGER(logger);
  if (socket == Net::Tools::kNoSocket) {
    logger.Debug("Unable to connect to Redirector #%s", relay_id.c_str());
    CompleteConnection(id, {}, -1);
    return;
  }
  logger.Debug("Connected to redirector #%s: cid: #%s", relay_id.c_str(), id.c_str());
  auto fail = [&](const std::string& message) {
    logger.Error("%s", message.c_str());
    CompleteConnection(id, {}, -1);
  };
  std::optional<Ticket> ticket = CopyTicket(id);
  if (!ticket) {
    ::close(socket);
    fail("We've connected to redirector #" + relay_id + ", but channel #" + id + " was canceled.");
    return;
  }
  std::vector<uint8_t> request =
      EncodeRelayRequest({ToNumber(reports_->NodeId()), ToNumber(ticket->peer_node_id), ToNumber(id)});
  // The one-time secret the server gave this side goes right after the
  // request: the relay gives the side to no one who cannot show it. A
  // server that gives none gets the request alone.
  const std::string secret = MemberText(ticket->request, "red_secret");
  if (secret.size() == kRelayRecordSize) request.insert(request.end(), secret.begin(), secret.end());
  uint8_t reply_bytes[kRelayRecordSize] = {};
  {
    std::lock_guard<std::mutex> hold(tickets_lock_);
    relay_exchanges_[id] = socket;
  }
  const uint64_t deadline = Core::Tools::SteadyClockNow() + static_cast<uint64_t>(limits_.relay_deadline_ms);
  const bool exchanged = Net::DeadlineIO::SendAll(socket, request.data(), request.size(), deadline) &&
                         Net::DeadlineIO::RecvExact(socket, reply_bytes, sizeof(reply_bytes), deadline) ==
                             sizeof(reply_bytes);
  {
    std::lock_guard<std::mutex> hold(tickets_lock_);
    relay_exchanges_.erase(id);
  }
  const RelayReply reply = DecodeRelayReply(reply_bytes);
  if (!exchanged || reply.status != 0) {
    ::close(socket);
    fail("Handhake with redirector #" + relay_id + " failed");
    return;
  }
  logger.Debug("Handshake with Redirector complete (Peer: '%s', Master: %d)", reply.peer.c_str(), reply.master);
  const bool server_side = reply.master == 0;
  PeerIdentity peer;
  auto transport = CreatePeerTLSTransport(reply.peer, socket, Context(), server_side, limits_.tls_deadline_ms, peer);
  if (!transport) {
    ::close(socket);
    fail("Failed to create SSL Transport with '" + reply.peer + "' via Redirector $" + relay_id);
    return;
  }
  if (!PeerMatchesTicket(*ticket, peer)) {
    transport->Terminate();
    CompleteConnection(id, {}, -1);
    return;
  }
  logger.Debug("Successful %s connection with '%s' via Redirector", server_side ? "Incomming" : "Outgoing",
               reply.peer.c_str());
  if (server_side) {
    const uint8_t dummy[kHeaderSize] = {};
    if (transport->Send(dummy, sizeof(dummy)) != static_cast<int>(sizeof(dummy))) {
      transport->Terminate();
      fail("Failed to send dummy SSL handshake");
      return;
    }
    // From here the link answers as an accepted one does, but only for the
    // ticket it was made for: the relay paired it for that one alone.
    auto link = NewLink(id, transport, peer, true);
    logger.Debug("Waiting for Handshake from peer '%s'...", reply.peer.c_str());
    WatchLink(link);
    if (!AwaitBytes(link, kHeaderSize)) FailLink(link, -1);
    return;
  }
  auto dummy = std::make_shared<std::promise<bool>>();
  std::future<bool> received = dummy->get_future();
  const bool queued = transport->RecvExact(kHeaderSize, [dummy](const uint8_t*, size_t, int error) {
    dummy->set_value(error == 0);
  });
  const bool in_time =
      queued && received.wait_for(std::chrono::milliseconds(limits_.relay_deadline_ms)) == std::future_status::ready;
  if (!in_time || !received.get()) {
    // Terminating first fails the read still queued, so it cannot complete
    // after we gave up on it.
    transport->Terminate();
    fail("Failed to recv dummy SSL handshake");
    return;
  }
  OnTransportCreated(NewLink(id, transport, peer, false));
}

}  // namespace tarvo::PeerLink
