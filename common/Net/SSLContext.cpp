/*
 * Builds OpenSSL contexts of two kinds: certificate-checked ones, whose peer must chain to a
 * trusted root, and an anonymous Diffie-Hellman one for the local link. The expected host name
 * travels as a heap string in the context's app data, where VerifyCB finds it during the handshake
 * and FreeContext releases it. Functions hold a raw context while building it and leave through
 * Fail on errors; on success the ContextPtr takes it over with FreeContext as its deleter.
 */
#include "common/Net/SSLContext.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Core/Logging.h"

namespace tarvo::SSL {
namespace {

// The local link's suite is anonymous, which OpenSSL 3 only permits at
// security level 0 and only up to TLS 1.2; both ends set the same.
constexpr const char* kAnonymousCipherList = "ADH-AES256-SHA:@SECLEVEL=0";

// The host string has to be fetched before the context that points to it goes. It comes from
// strdup, hence std::free, which accepts the null of a context without a host.
void FreeContext(SSL_CTX* context) {
  std::free(SSL_CTX_get_app_data(context));
  SSL_CTX_free(context);
}

// A peer that closes without its close notification reads as a closed
// stream (error 108), as it did before OpenSSL 3.
SSL_CTX* NewContext() {
  TARVO_LOGGER(logger);
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  if (!context) {
    logger.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
    return nullptr;
  }
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

// Takes the context over and frees it with its host string, so the caller must not touch it
// afterwards.
ContextPtr Fail(SSL_CTX* context) {
  FreeContext(context);
  ReleaseThreadErrorState();
  return {};
}

// The certificates of `text` in order, and its first private key.
struct Identity {
  std::vector<X509*> certificates;
  EVP_PKEY* key = nullptr;

  // Entries handed to a context are set to null beforehand, and X509_free ignores those.
  ~Identity() {
    for (X509* certificate : certificates) X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

void ReadIdentity(const std::string& text, Identity& identity) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return;
  // The PEM reader skips blocks of other types, so a key between certificates does no harm. The
  // read that finds no further certificate ends the loop and leaves an error in OpenSSL's queue.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    identity.certificates.push_back(certificate);
  }
  BIO_free(bio);
  // The first pass used up its buffer, and the key may stand before the certificates, so the
  // search starts again from the top.
  bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return;
  identity.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
}

bool InstallIdentity(SSL_CTX* context, const std::string& text) {
  TARVO_LOGGER(logger);
  Identity identity;
  ReadIdentity(text, identity);
  if (identity.certificates.empty() || !identity.key) {
    logger.Error("Failed to load Identity");
    return false;
  }
  // The first certificate is the context's own, the rest its chain. This call takes a reference of
  // its own, so the entry stays in the list and Identity frees it.
  if (SSL_CTX_use_certificate(context, identity.certificates.front()) != 1) {
    logger.Error("SSL_CTX_use_certificate failed: %d", static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  SSL_CTX_clear_extra_chain_certs(context);
  // Drops the end-of-text error that reading the certificates left, so that the check after the
  // loop sees what the loop caused.
  ERR_clear_error();
  size_t added = 0;
  for (size_t index = 1; index < identity.certificates.size(); ++index) {
    // On success this takes the pointer without adding a reference, so keeping it in the list
    // would free it twice. On failure it stays in the list and Identity frees it.
    if (SSL_CTX_add_extra_chain_cert(context, identity.certificates[index]) != 1) {
      logger.Error("SSL_CTX_add_extra_chain_cert failed");
      break;
    }
    identity.certificates[index] = nullptr;  // the context owns it now
    ++added;
  }
  const unsigned long error = ERR_peek_last_error();
  const bool end_of_text = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  if (error != 0 && !end_of_text) {
    logger.Error("Failed adding certificates to chain: %d", static_cast<int>(error));
    return false;
  }
  // The first certificate is not counted in `added`: a text with three is complete at 2 + 1.
  if (added + 1 != identity.certificates.size()) {
    logger.Error("Not each certificate was added to chain");
    return false;
  }
  // Comes after the certificate because OpenSSL then compares the two and refuses a key that does
  // not match.
  if (SSL_CTX_use_PrivateKey(context, identity.key) != 1) {
    logger.Error("SSL_CTX_use_PrivateKey failed: %d", static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  return true;
}

bool AddBuiltInRoot(SSL_CTX* context) {
  TARVO_LOGGER(logger);
  const std::string root = GetRootCertificate();
  BIO* bio = BIO_new_mem_buf(root.data(), static_cast<int>(root.size()));
  X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!certificate) {
    logger.Error("Failed to load CA certificate");
    return false;
  }
  // The store takes its own reference, so the local one is freed whether or not the call succeeds.
  const bool added = X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate) == 1;
  if (!added) logger.Error("X509_STORE_add_cert(CA) failed");
  X509_free(certificate);
  return added;
}

// The RFC 7919 group, checked and with a key pair, as the anonymous suite's
// Diffie-Hellman parameters.
EVP_PKEY* MakeDHParameters() {
  TARVO_LOGGER(logger);
  EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  if (!generator) {
    logger.Error("DH_new failed");
    return nullptr;
  }
  EVP_PKEY* parameters = nullptr;
  char group[] = "ffdhe2048";
  // The length 0 makes OpenSSL measure the group name itself. The name is a local array because
  // the parameter takes a non-const pointer.
  const OSSL_PARAM group_parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0), OSSL_PARAM_construct_end()};
  if (EVP_PKEY_paramgen_init(generator) != 1 || EVP_PKEY_CTX_set_params(generator, group_parameters) != 1 ||
      EVP_PKEY_paramgen(generator, &parameters) != 1) {
    logger.Error("DH_new DH_generate_parameters_ex");
    EVP_PKEY_CTX_free(generator);
    ReleaseThreadErrorState();
    return nullptr;
  }
  EVP_PKEY_CTX_free(generator);

  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* key_context = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
  // Each later step runs only while `ok` holds, so that one clean-up serves all outcomes; the free
  // functions accept null.
  bool ok = key_context != nullptr;
  if (ok && EVP_PKEY_param_check(key_context) != 1) {
    logger.Error("DH_check failed");
    ok = false;
  }
  if (ok && (EVP_PKEY_keygen_init(key_context) != 1 || EVP_PKEY_keygen(key_context, &key) != 1)) {
    logger.Error("DH_generate_key failed");
    ok = false;
  }
  EVP_PKEY_CTX_free(key_context);
  EVP_PKEY_free(parameters);
  if (!ok) {
    EVP_PKEY_free(key);
    ReleaseThreadErrorState();
    return nullptr;
  }
  return key;
}

}  // namespace

ContextPtr CreateContext(const std::string& identity, const std::string& expected_host) {
  TARVO_LOGGER(logger);
  // Exactly one argument must be given: the comparison is true when both are empty and when both
  // are filled.
  if (identity.empty() == expected_host.empty()) {
    logger.Error("bad arguments");
    return {};
  }
  SSL_CTX* context = NewContext();
  if (!context) return {};

  bool trusted = AddBuiltInRoot(context);
  // Public roots are added just for an expected host; a context with an identity accepts peers
  // that chain to the built-in root. The system store is tried only when Mozilla's list fails.
  if (trusted && !expected_host.empty() && !AddMozillaRootCAToContext(context)) {
    logger.Warning("Unable to add Mozilla's root CAs to SSL_CTX");
    trusted = AddSystemRootCAToContext(context);
    if (!trusted) logger.Error("Unable to add root CAs from system store to SSL_CTX");
  }
  if (!trusted) {
    logger.Error("Unable to add CA to SSL_CTX");
    return Fail(context);
  }

  ERR_clear_error();
  // The second flag matters on a server, where it refuses a client that sends no certificate; a
  // client ignores it.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCB);
  ERR_clear_error();

  if (!expected_host.empty()) {
    char* host = strdup(expected_host.c_str());
    if (!host) {
      logger.Error("failed to allocate memory to store hostname");
      return Fail(context);
    }
    SSL_CTX_set_app_data(context, host);
  } else if (!InstallIdentity(context, identity)) {
    return Fail(context);
  }

  ERR_clear_error();
  ReleaseThreadErrorState();
  return ContextPtr(context, FreeContext);
}

ContextPtr CreateContextWithHost(const std::string& identity, const std::string& expected_host) {
  TARVO_LOGGER(logger);
  if (identity.empty() || expected_host.empty()) {
    logger.Error("bad arguments");
    return {};
  }
  // The empty host selects the identity branch, so the built-in root is the sole one added. It
  // also leaves the app data null, so storing the host below overwrites no earlier string.
  ContextPtr context = CreateContext(identity, "");
  if (!context) return {};
  char* host = strdup(expected_host.c_str());
  if (!host) {
    logger.Error("failed to allocate memory to store hostname");
    return {};
  }
  SSL_CTX_set_app_data(context.get(), host);  // freed with the context
  return context;
}

ContextPtr CreateContextDH() {
  TARVO_LOGGER(logger);
  EVP_PKEY* parameters = MakeDHParameters();
  if (!parameters) return {};
  SSL_CTX* context = NewContext();
  // Until the context takes the parameters over they must be freed by hand; later failures go
  // through Fail, which frees the context with them.
  if (!context) {
    EVP_PKEY_free(parameters);
    return {};
  }
  SSL_CTX_set0_tmp_dh_pkey(context, parameters);  // the context owns them now
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(context, kAnonymousCipherList) != 1) {
    logger.Error("SSL_CTX_set_cipher_list failed");
    return Fail(context);
  }
  return ContextPtr(context, FreeContext);
}

// OpenSSL calls this for the certificates of the chain, and returning 0 ends the handshake. A
// refusal by OpenSSL itself is kept, issuers (depth above 0) pass on its verdict, and the peer's
// own certificate at depth 0 must also match the host.
int VerifyCB(int preverify_ok, X509_STORE_CTX* store_context) {
  TARVO_LOGGER(logger);
  if (!preverify_ok) return 0;
  const int depth = X509_STORE_CTX_get_error_depth(store_context);
  if (depth > 0) return 1;

  auto* ssl = static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* context = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  const char* host = context ? static_cast<const char*>(SSL_CTX_get_app_data(context)) : nullptr;
  // A context that was given no host accepts the peer on its chain alone.
  if (!host) return 1;

  logger.Info("[%d]: hostname: '%.255s'", depth, host);
  X509* certificate = X509_STORE_CTX_get_current_cert(store_context);
  if (!certificate) {
    logger.Error("can't get current cert");
    return 0;
  }
  char* peer_name = nullptr;
  const int result =
      X509_check_host(certificate, host, std::strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &peer_name);
  logger.Info("[%d]: X509_check_host result = %d", depth, result);
  if (peer_name) {
    logger.Info("[%d]: matching peername: %s", depth, peer_name);
    OPENSSL_free(peer_name);
  }
  // The result is 0 for a mismatch and negative for an error, so a plain test for non-zero would
  // accept errors.
  return result == 1 ? 1 : 0;
}

}  // namespace tarvo::SSL
