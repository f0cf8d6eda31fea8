#pragma once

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
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Every certificate of the text, in text order.
std::vector<X509Ptr> ReadCertificates(const std::string& text);
// The text's first certificate, or null.
X509Ptr ReadFirstCertificate(const std::string& text);
// The first private key anywhere in the text, or null.
KeyPtr ReadPrivateKey(const std::string& text);

// The text of the earliest queued library error, empty when none.
std::string EarliestLibraryError();

}  // namespace tarvo::SSL
