#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/Tools.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/identity/Pem.h"

namespace tarvo::SSL {
namespace {

// The common name of the peer's certificate, or empty, logged.
std::string PeerCommonName(X509* certificate, const Core::Logging::Logger& logger) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (!subject) {
    logger.Error("Failed to get subject name of peer ceriticate.");
    return {};
  }
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    logger.Error("Failed to get common name of peer ceriticate.");
    return {};
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (!data) {
    logger.Error("Failed to get data of common name of peer ceriticate.");
    return {};
  }
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    logger.Error("Failed to get string from data of common name of peer ceriticate.");
    return {};
  }
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

// Sends our close notification and awaits the peer's for as long as the
// library says the shutdown is not done, up to `deadline_ms` (a reading of
// Core::Tools::SteadyClockNow): a peer that sends anything else instead,
// however slowly, cannot keep the caller's thread. A failure ends it.
void ShutDownBy(::SSL* ssl, int socket, uint64_t deadline_ms) {
  if (!Net::Tools::SetSocketBlocking(socket, false)) return;
  for (;;) {
    const int result = SSL_shutdown(ssl);
    if (result == 1 || Core::Tools::SteadyClockNow() >= deadline_ms) break;
    if (result == 0) continue;
    if (!Net::AwaitWanted(ssl, result, socket, deadline_ms)) break;
  }
  Net::Tools::SetSocketBlocking(socket, true);
}

}  // namespace

bool ProbePeer(int socket, const ContextPtr& context, int deadline_ms, int64_t& serial, uint64_t& node_id) {
  TARVO_LOGGER(logger);
  serial = 0;
  node_id = 0;
  const uint64_t deadline = Core::Tools::SteadyClockNow() + static_cast<uint64_t>(deadline_ms);
  ::SSL* ssl = Net::CreateSSL(socket, context.get(), false, deadline_ms);
  if (!ssl) {
    logger.Error("Failed to create SSL.");
    ReleaseThreadErrorState();
    return false;
  }
  std::string common_name;
  if (X509Ptr peer{SSL_get1_peer_certificate(ssl)}; !peer) {
    logger.Error("Failed to get peer ceriticate.");
  } else {
    serial = CertificateSerial(peer.get());
    if (serial == 0) logger.Error("Failed to get serial number of peer ceriticate.");
    common_name = PeerCommonName(peer.get(), logger);
  }
  if (!common_name.empty()) {
    node_id = NodeIdFromCommonName(common_name);
    if (node_id == 0) logger.Error("Unable to parse CN: '%s'", common_name.c_str());
  }
  ShutDownBy(ssl, socket, deadline);
  SSL_free(ssl);
  ReleaseThreadErrorState();
  return serial != 0 && node_id != 0;
}

}  // namespace tarvo::SSL
