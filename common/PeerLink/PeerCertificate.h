#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/Net/SSLContext.h"
#include "common/PeerLink/Ticket.h"

namespace tarvo::PeerLink {

// What the certificate a peer presented says about it.
struct PeerIdentity {
  std::string serial;   // canonical hexadecimal (see CanonicalSerial)
  std::string node_id;  // decimal, from the common name; empty when none
};

// Runs the TLS handshake on a connected socket (accepting when
// `server_side`) within `deadline_ms`, and reads the presented certificate.
// Empty on failure, when the caller still owns the socket.
std::shared_ptr<IO::Transport> CreatePeerTLSTransport(const std::string& name, int socket,
                                                      const SSL::ContextPtr& context, bool server_side,
                                                      int deadline_ms, PeerIdentity& peer);

// Whether the certificate belongs to the ticket's peer, quietly.
bool IdentityMatchesTicket(const Ticket& ticket, const PeerIdentity& peer);

// Whether the certificate belongs to the ticket's peer: its whole serial is
// the announced one and its common name names the announced node. Logs the
// reason when not.
bool PeerMatchesTicket(const Ticket& ticket, const PeerIdentity& peer);

}  // namespace tarvo::PeerLink
