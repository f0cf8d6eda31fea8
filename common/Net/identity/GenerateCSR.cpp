#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/Core/Logging.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/identity/Pem.h"

namespace tarvo::SSL {
namespace {

bool AddSubjectEntry(X509_NAME* subject, const char* field, const std::string& value, int position) {
  return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), position, 0) == 1;
}

KeyPtr GenerateRsaKey(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                      EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
    return nullptr;
  }
  // The library's default public exponent is 65537.
  return KeyPtr(key);
}

// Steps that must all succeed before anything is written out.
bool BuildSignedRequest(int bits, const std::string& description, const std::string& email, RequestPtr& request,
                        KeyPtr& key) {
  request.reset(X509_REQ_new());
  if (!request) return false;
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (!AddSubjectEntry(subject, "description", description, 0) ||
      !AddSubjectEntry(subject, "emailAddress", email, -1)) {
    return false;
  }
  key = GenerateRsaKey(bits);
  return key && X509_REQ_set_pubkey(request.get(), key.get()) == 1 &&
         X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0 && X509_REQ_verify(request.get(), key.get()) == 1;
}

}  // namespace

void GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& request_text,
                 std::string& key_text) {
  TARVO_LOGGER(logger);
  RequestPtr request;
  KeyPtr key;
  if (BuildSignedRequest(bits, description, email, request, key)) {
    request_text = PemText([&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()); });
    key_text = PemText([&](BIO* bio) {
      return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  if (request_text.empty() || key_text.empty()) {
    logger.Error("error: %.255s", EarliestLibraryError().c_str());
  }
  ReleaseThreadErrorState();
}

}  // namespace tarvo::SSL
