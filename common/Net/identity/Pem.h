#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

// Owning handles of OpenSSL objects and the PEM readers the identity code
// shares.
namespace tarvo::SSL {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct RequestFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using RequestPtr = std::unique_ptr<X509_REQ, RequestFree>;

// Runs `write` (one of the library's PEM_write_bio_* calls) on a memory BIO
// and returns what it wrote; empty on failure.
template <typename Write>
std::string PemText(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio && write(bio) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return text;
}

// Every certificate of the text, in text order.
std::vector<X509Ptr> ReadCertificates(const std::string& text);
// The text's first certificate, or null.
X509Ptr ReadFirstCertificate(const std::string& text);
// The first private key anywhere in the text, or null.
KeyPtr ReadPrivateKey(const std::string& text);

// The text of the earliest queued library error, empty when none.
std::string EarliestLibraryError();

}  // namespace tarvo::SSL
