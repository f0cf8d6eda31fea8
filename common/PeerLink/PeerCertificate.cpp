/*
 * Ties a TLS link to the ticket it is meant for. CreatePeerTLSTransport fills a PeerIdentity from
 * the presented certificate, and the two matching functions then compare it with the ticket as
 * text, so both sides must spell serials and node ids alike. An empty field never matches.
 */
#include "common/PeerLink/PeerCertificate.h"

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Core/Logging.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/identity/NodeIdentity.h"

namespace tarvo::PeerLink {
namespace {

// BN_bn2hex writes whole bytes in upper case, so serial 0x111 becomes "0111". The number still
// belongs to the certificate; the BIGNUM and hex text are freed here, and both frees accept null.
std::string SerialOf(X509* certificate) {
  const ASN1_INTEGER* number = X509_get0_serialNumber(certificate);
  BIGNUM* value = number ? ASN1_INTEGER_to_BN(number, nullptr) : nullptr;
  char* hex = value ? BN_bn2hex(value) : nullptr;
  std::string text = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(value);
  return text;
}

std::string NodeIdOf(X509* certificate) {
  char common_name[256] = "";
  const int length =
      X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common_name, sizeof(common_name));
  if (length <= 0) return {};
  // Going through a number drops any leading zeros; 0 counts as no node.
  const uint64_t node = SSL::NodeIdFromCommonName(std::string(common_name, static_cast<size_t>(length)));
  return node ? std::to_string(node) : std::string();
}

}  // namespace

std::shared_ptr<IO::Transport> CreatePeerTLSTransport(const std::string& name, int socket,
                                                      const SSL::ContextPtr& context, bool server_side,
                                                      int deadline_ms, PeerIdentity& peer) {
  // Own reference, keeping the context alive through the handshake even if the caller's pointer is
  // replaced.
  const SSL::ContextPtr held = context;
  ::SSL* ssl = Net::CreateSSL(socket, held.get(), server_side, deadline_ms);
  if (!ssl) return {};
  // Without a certificate `peer` stays untouched, so callers should pass a fresh one.
  if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
    peer.serial = SerialOf(certificate);
    peer.node_id = NodeIdOf(certificate);
    X509_free(certificate);
  }
  auto transport = IO::Transport::Create(Net::MakeSSLSocket(name, ssl));
  transport->SetMode(server_side ? 1 : 2);
  SSL::ReleaseThreadErrorState();
  return transport;
}

// Same conditions as PeerMatchesTicket; change both together.
bool IdentityMatchesTicket(const Ticket& ticket, const PeerIdentity& peer) {
  return ticket.expected_serial && !peer.serial.empty() && *ticket.expected_serial == peer.serial &&
         !peer.node_id.empty() && peer.node_id == ticket.peer_node_id;
}

bool PeerMatchesTicket(const Ticket& ticket, const PeerIdentity& peer) {
  TARVO_LOGGER(logger);
  // For the log only: a ticket without a serial is refused below, whatever the peer presents.
  const std::string expected = ticket.expected_serial.value_or("none");
  if (!ticket.expected_serial || peer.serial.empty() || *ticket.expected_serial != peer.serial) {
    logger.Error("Certificate mismatch (expected #%s, got %s)", expected.c_str(), peer.serial.c_str());
    return false;
  }
  if (peer.node_id.empty() || peer.node_id != ticket.peer_node_id) {
    logger.Error("Certificate of node '%s' presented for node %s", peer.node_id.c_str(), ticket.peer_node_id.c_str());
    return false;
  }
  return true;
}

}  // namespace tarvo::PeerLink
