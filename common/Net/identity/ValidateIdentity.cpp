#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "common/Core/Logging.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/identity/Pem.h"

namespace tarvo::SSL {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_free(chain); }
};

std::string PemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio && PEM_write_bio_X509(bio, certificate) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return text;
}

// The verification result, or the library's reason text in `reason`. Only the
// root is trusted: a node certificate chaining to any other authority, or a
// self-signed one, is refused whatever the text appends after it.
bool VerifiesUnderRoot(X509* root, const std::vector<X509Ptr>& certificates, std::string& reason) {
  if (X509_self_signed(certificates.front().get(), 0) == 1) {
    reason = X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    return false;
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
  if (!store || !context || !chain || X509_STORE_add_cert(store.get(), root) != 1) {
    reason = "out of memory";
    return false;
  }
  for (const X509Ptr& certificate : certificates) sk_X509_push(chain.get(), certificate.get());
  // Dates are checked certificate by certificate afterwards, with their own
  // message; here only the chain counts.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_NO_CHECK_TIME);
  if (X509_STORE_CTX_init(context.get(), store.get(), certificates.front().get(), chain.get()) != 1) {
    reason = "cannot start verification";
    return false;
  }
  if (X509_verify_cert(context.get()) >= 1) return true;
  reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  return false;
}

std::string AsctimeText(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm calendar;
  char text[64];
  if (!gmtime_r(&time, &calendar) || !asctime_r(&calendar, text)) return {};
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Logs each certificate's dates and checks notBefore <= now < notAfter.
bool WithinDates(const std::vector<X509Ptr>& certificates, const Core::Logging::Logger& logger) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const X509Ptr& certificate : certificates) {
    const int64_t issued = ASN1TimeToTime(X509_get0_notBefore(certificate.get()));
    const int64_t expires = ASN1TimeToTime(X509_get0_notAfter(certificate.get()));
    if (const std::string text = AsctimeText(issued); !text.empty()) logger.Info("Issue  date: %s", text.c_str());
    if (const std::string text = AsctimeText(expires); !text.empty()) logger.Info("Expire date: %s", text.c_str());
    if (!(issued <= now && now < expires)) {
      logger.Error("Failing due to: Certificate is expired");
      return false;
    }
  }
  return true;
}

bool Validate(const std::string& identity, bool check_key, const std::string& root_text,
              const Core::Logging::Logger& logger) {
  X509Ptr root = ReadFirstCertificate(root_text);
  const std::vector<X509Ptr> certificates = ReadCertificates(identity);
  if (!root || certificates.empty()) {
    logger.Error("failed to load x509");
    return false;
  }
  EVP_PKEY* root_key = X509_get0_pubkey(root.get());
  if (!root_key) {
    logger.Error("failed to get public key");
    return false;
  }
  if (X509_verify(root.get(), root_key) != 1) {
    logger.Error("failed to verify public key");
    return false;
  }
  if (check_key) {
    KeyPtr key = ReadPrivateKey(identity);
    if (!key) {
      logger.Error("failed to read private key");
      return false;
    }
    if (X509_check_private_key(certificates.front().get(), key.get()) != 1) {
      logger.Error("failed to verify private key");
      return false;
    }
  }
  const std::string last = PemOf(certificates.back().get());
  if (last.empty() || root_text.compare(0, last.size(), last) != 0) {
    logger.Error("unexpected ca");
    return false;
  }
  std::string reason;
  if (!VerifiesUnderRoot(root.get(), certificates, reason)) {
    logger.Error("failed to verify x509_store (%s)", reason.c_str());
    return false;
  }
  return WithinDates(certificates, logger);
}

}  // namespace

bool ValidateIdentity(const std::string& identity, bool check_key) {
  TARVO_LOGGER(logger);
  const std::string root_text = GetRootCertificate();
  if (root_text.empty() || identity.empty()) {
    logger.Error("Failing due to: Empty identity");
    ReleaseThreadErrorState();
    return false;
  }
  const bool valid = Validate(identity, check_key, root_text, logger);
  if (!valid) logger.Error("Failing due to error: %.255s", EarliestLibraryError().c_str());
  ReleaseThreadErrorState();
  return valid;
}

}  // namespace tarvo::SSL
