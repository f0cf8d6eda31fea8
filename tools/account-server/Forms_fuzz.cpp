// A node's HTTPS form to the account server and the certificate request it
// carries, as the server decodes the form and signs the request. The first
// byte chooses the form: bit 0 takes the rest as one DER request (put in PEM
// form, so mutations reach its structure); else the rest is the form body and
// its "csr" field is signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/account-server/CertificateAuthority.h"
#include "tools/account-server/HttpsService.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using tarvo::AccountServer::CertificateAuthority;

const CertificateAuthority& Authority() {
  static const CertificateAuthority* authority = [] {
    const std::string folder = velmora::fuzz::ScratchFolder() + "/ca";
    auto* made = new CertificateAuthority;
    std::string error;
    if (!CertificateAuthority::Initialize(folder, "localhost", error) || !made->Load(folder, error)) std::abort();
    return made;
  }();
  return *authority;
}

void Sign(const std::string& request) {
  CertificateAuthority::Issued issued;
  std::string error;
  Authority().SignNodeRequest(request, 12, 77, 30, issued, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) != 0) {
    Sign(velmora::fuzz::PemOf("CERTIFICATE REQUEST", data + 1, size - 1));
    return 0;
  }
  std::map<std::string, std::string> fields;
  if (!tarvo::AccountServer::DecodeForm(std::string(reinterpret_cast<const char*>(data + 1), size - 1), fields)) {
    return 0;
  }
  if (const auto found = fields.find("csr"); found != fields.end()) Sign(found->second);
  return 0;
}
