/*
 * Ends the set-up of a channel or connection, with success or an error, and tells the delegate.
 * CompleteConnection first drops the link's watch and the UDP session of the same id, then takes
 * the channel or the connection path under tickets_lock_. A connection's ticket goes in either
 * case, while a channel's ticket stays after success and holds the transport until UseChannel or
 * ReleaseChannels takes it. Delegate calls are posted to reports_ with copies of what they need,
 * as the ticket may be gone when they run.
 */
#include "common/Core/Logging.h"
#include "common/Net/NATT/UDPHolePuncher.h"
#include "common/PeerLink/DeviceConnectorImpl.h"

namespace tarvo::PeerLink {

void DeviceConnectorImpl::CompleteConnection(const std::string& id, std::shared_ptr<IO::Transport> transport,
                                             int result) {
  TARVO_LOGGER(logger);
  UnwatchLink(transport);
  // Taken out of the session so that, if this is the last reference, the puncher is destroyed when
  // the method ends, after both locks are released.
  std::shared_ptr<Net::NATT::UDPHolePuncher> puncher;
  {
    std::lock_guard<std::mutex> hold(udp_lock_);
    auto found = udp_sessions_.find(id);
    if (found != udp_sessions_.end()) {
      puncher = std::move(found->second.puncher);
      udp_sessions_.erase(found);
    }
  }
  std::lock_guard<std::mutex> hold(tickets_lock_);
  auto found = tickets_.find(id);
  if (found == tickets_.end()) {
    logger.Warning("No channel/connection with ID #%s ?!", id.c_str());
    if (transport) transport->Terminate();
    return;
  }
  if (found->second.is_channel) {
    // False means that the failure is already posted and the ticket must go; the helper works on a
    // reference into the map, so it cannot erase the entry itself.
    if (!CompleteChannelTicketLocked(id, found->second, std::move(transport), result)) tickets_.erase(found);
  } else {
    CompleteConnectionTicketLocked(id, found->second, std::move(transport), result);
    tickets_.erase(found);
  }
}

bool DeviceConnectorImpl::CompleteChannelTicketLocked(const std::string& id, Ticket& ticket,
                                                      std::shared_ptr<IO::Transport> transport, int result) {
  TARVO_LOGGER(logger);
  if (result != 0) {
    logger.Debug("Completing channel #%s with error: %d", id.c_str(), result);
    FailChannelTicketLocked(id, ticket, std::move(transport), result);
    return false;
  }
  logger.Debug("Completing channel #%s with success", id.c_str());
  // A transport in the ticket is what UseChannel takes as the sign that the channel is ready.
  ticket.transport = transport;
  reports_->Post([id, request = ticket.request, transport](Delegate& delegate) {
    delegate.DeviceConnectorEstablishedChannel(id, request, transport);
  });
  return true;
}

void DeviceConnectorImpl::CompleteConnectionTicketLocked(const std::string& id, Ticket& ticket,
                                                         std::shared_ptr<IO::Transport> transport, int result) {
  TARVO_LOGGER(logger);
  if (!ticket.request.isObject()) {
    logger.Warning("Failed to complete connection #%s due to corrupted data", id.c_str());
    if (transport) transport->Terminate();
    return;
  }
  if (result != 0) {
    logger.Debug("Completing connection #%s with error: %d", id.c_str(), result);
    if (transport) transport->Terminate();
    reports_->Post([id, device = MemberText(ticket.request, "devid"), phase = ticket.phase, result](Delegate& delegate) {
      delegate.DeviceConnectorFailedToEstablishConnection(id, device, phase, result);
    });
    return;
  }
  logger.Debug("Completing connection #%s with success", id.c_str());
  reports_->Post([id, request = ticket.request, transport](Delegate& delegate) {
    delegate.DeviceConnectorEstablishedConnection(id, request, transport);
  });
}

void DeviceConnectorImpl::FailChannelTicketLocked(const std::string& id, Ticket& ticket,
                                                  std::shared_ptr<IO::Transport> transport, int result) {
  if (transport) transport->Terminate();
  // ReleaseChannels passes the ticket's own transport, so the comparison keeps it from being
  // terminated twice.
  if (ticket.transport && ticket.transport != transport) ticket.transport->Terminate();
  ticket.transport.reset();
  reports_->Post([id, phase = ticket.phase, result](Delegate& delegate) {
    delegate.DeviceConnectorFailedToEstablishChannel(id, phase, result);
  });
}

}  // namespace tarvo::PeerLink
