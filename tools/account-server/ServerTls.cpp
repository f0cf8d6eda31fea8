/*
 * Builds the server's OpenSSL context from PEM text and reads back who a connected client is. The
 * context carries the identity's key and chain and a trust store of its own; after the handshake
 * the node id and serial come from the certificate the client presented.
 */
#include "tools/account-server/ServerTls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Core/Logging.h"
#include "common/Net/CertificateSerial.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/identity/Pem.h"

namespace tarvo::AccountServer {

SSL::ContextPtr CreateServerContext(const std::string& identity, const std::string& root_pem,
                                    ClientCertificates client_certificates) {
  TARVO_LOGGER(logger);
  SSL::ContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  std::vector<SSL::X509Ptr> certificates = SSL::ReadCertificates(identity);
  SSL::KeyPtr key = SSL::ReadPrivateKey(identity);
  SSL::X509Ptr root = SSL::ReadFirstCertificate(root_pem);
  bool ok = context && !certificates.empty() && key && root &&
            SSL_CTX_use_certificate(context.get(), certificates.front().get()) == 1 &&
            SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1 &&
            X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), root.get()) == 1;
  // The first certificate is the server's own and the rest are its chain, so three in the PEM give
  // two entries here. The call takes its own reference; the smart pointers still release theirs.
  for (size_t index = 1; ok && index < certificates.size(); ++index) {
    ok = SSL_CTX_add1_chain_cert(context.get(), certificates[index].get()) == 1;
  }
  if (!ok) {
    logger.Error("Cannot make the server's TLS context: %s", SSL::EarliestLibraryError().c_str());
    SSL::ReleaseThreadErrorState();
    return {};
  }
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (client_certificates == ClientCertificates::kRequired) {
    // SSL_VERIFY_PEER alone would still let a client without a certificate through; the second
    // flag ends that handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SSL::ReleaseThreadErrorState();
  return context;
}

void ReadClientCertificate(::SSL* ssl, uint64_t& nid, int32_t& serial) {
  nid = 0;
  serial = 0;
  // Borrowed from the connection, so it must not be freed here.
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (!certificate) return;
  serial = SSL::CertificateSerial(certificate);
  char common_name[256] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common_name,
                                sizeof common_name) > 0) {
    nid = SSL::NodeIdFromCommonName(common_name);
  }
}

}  // namespace tarvo::AccountServer
