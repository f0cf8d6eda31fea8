#include "common/Net/identity/Pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tarvo::SSL {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::vector<X509Ptr> ReadCertificates(const std::string& text) {
  std::vector<X509Ptr> certificates;
  BioPtr bio = MemoryOf(text);
  if (!bio) return certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  // The reader ends on "no start line", which only marks the end of the text.
  ERR_clear_error();
  return certificates;
}

X509Ptr ReadFirstCertificate(const std::string& text) {
  BioPtr bio = MemoryOf(text);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr ReadPrivateKey(const std::string& text) {
  BioPtr bio = MemoryOf(text);
  if (!bio) return nullptr;
  // An empty pass phrase callback: a protected key is refused rather than
  // prompting on the console.
  auto no_pass_phrase = [](char*, int, int, void*) { return 0; };
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
}

std::string EarliestLibraryError() {
  const unsigned long code = ERR_peek_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace tarvo::SSL
