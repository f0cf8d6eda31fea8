/*
 * Creates a small certificate authority on disk and signs certificates with it. Initialize makes
 * the root pair and the server pair only where a pair is incomplete, and reads the root back from
 * its files before signing the leaf. Load turns the four files into the state SignNodeRequest
 * needs, so it must succeed first. The three kinds of certificate share one path: NewCertificate
 * fills the basic fields, the caller sets the issuer and adds extensions, and X509_sign comes last
 * because the signature covers what was set before.
 */
#include "tools/account-server/CertificateAuthority.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/SSLContext.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/identity/Pem.h"

namespace tarvo::AccountServer {
namespace {

// Size of the keys made here and also the smallest RSA key SignNodeRequest accepts; the refusal
// text there spells out the number, so change both together.
constexpr int kKeyBits = 2048;
constexpr int kRootDays = 3650;
constexpr int kServerDays = 825;
constexpr char kRootName[] = "Velmora Test Root";

std::string CertificatePem(X509* certificate) {
  return SSL::PemText([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

// The null cipher and password leave the key unencrypted in the PEM, so only the file's 0600 mode
// limits who can read it.
std::string KeyPem(EVP_PKEY* key) {
  return SSL::PemText([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

bool ReadText(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  return true;
}

// Builds the extension from OpenSSL's configuration text, such as "critical,CA:TRUE". The context
// names subject and issuer because a value like "hash" is computed from the subject's public key,
// which must already be set. X509_add_ext stores a copy, hence the free on both outcomes.
bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Clears the top bit and sets the lowest, so the result lies in 1..0x7FFFFFFF and is never zero or
// negative: 0x80000000 becomes 1, and 0xFFFFFFFE becomes 0x7FFFFFFF.
int32_t RandomSerial() {
  uint32_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return static_cast<int32_t>((value & 0x7FFFFFFFu) | 1u);
}

// A certificate of version 3 with everything but extensions and signature.
SSL::X509Ptr NewCertificate(int32_t serial, X509_NAME* subject, EVP_PKEY* key, long valid_from_offset, int days) {
  // Both times count from now, in seconds: an offset of -3600 with 825 days gives a start one hour
  // back and an end 71280000 seconds ahead. The early start tolerates a peer whose clock runs
  // slightly behind. The subject is copied, so the caller still frees its name.
  SSL::X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), valid_from_offset) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(days) * 86400) ||
      X509_set_subject_name(certificate.get(), subject) != 1 || X509_set_pubkey(certificate.get(), key) != 1) {
    return nullptr;
  }
  return certificate;
}

bool MakeRoot(const std::string& folder, std::string& error) {
  SSL::KeyPtr key(EVP_RSA_gen(kKeyBits));
  X509_NAME* name = X509_NAME_new();
  const bool named = name && AddNameEntry(name, "CN", kRootName);
  SSL::X509Ptr root = named ? NewCertificate(RandomSerial(), name, key.get(), 0, kRootDays) : nullptr;
  // Issuer and subject are the same name and the key signs its own certificate, which makes it a
  // root. X509_sign returns the signature's length, hence the test for more than zero.
  bool ok = key && root && X509_set_issuer_name(root.get(), name) == 1 &&
            AddExtension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExtension(root.get(), root.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(root.get(), key.get(), EVP_sha256()) > 0;
  X509_NAME_free(name);
  if (!ok) {
    error = "could not make the root: " + SSL::EarliestLibraryError();
    return false;
  }
  ok = Core::Tools::WriteFileAtomically(folder + "/root.key", KeyPem(key.get()), 0600) &&
       Core::Tools::WriteFileAtomically(folder + "/root.pem", CertificatePem(root.get()), 0644);
  if (!ok) error = "could not write the root's files in " + folder;
  return ok;
}

bool IsAddressText(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string AlternativeNames(const std::string& host) {
  std::string names = (IsAddressText(host) ? "IP:" : "DNS:") + host;
  if (host == "localhost") names += ",IP:127.0.0.1";
  return names;
}

bool MakeServer(const std::string& folder, const std::string& host, X509* root, EVP_PKEY* root_key,
                std::string& error) {
  SSL::KeyPtr key(EVP_RSA_gen(kKeyBits));
  X509_NAME* name = X509_NAME_new();
  const bool named = name && AddNameEntry(name, "CN", host);
  SSL::X509Ptr leaf = named && key ? NewCertificate(RandomSerial(), name, key.get(), -3600, kServerDays) : nullptr;
  // The issuer is copied from the root's subject because a verifier finds the signer by that name.
  // The root's key signs, while the leaf carries the public half of its own key.
  const bool ok = leaf && X509_set_issuer_name(leaf.get(), X509_get_subject_name(root)) == 1 &&
                  AddExtension(leaf.get(), root, NID_basic_constraints, "critical,CA:FALSE") &&
                  AddExtension(leaf.get(), root, NID_ext_key_usage, "serverAuth,clientAuth") &&
                  AddExtension(leaf.get(), root, NID_subject_alt_name, AlternativeNames(host)) &&
                  X509_sign(leaf.get(), root_key, EVP_sha256()) > 0;
  X509_NAME_free(name);
  if (!ok) {
    error = "could not make the server's certificate: " + SSL::EarliestLibraryError();
    return false;
  }
  if (!Core::Tools::WriteFileAtomically(folder + "/server.key", KeyPem(key.get()), 0600) ||
      !Core::Tools::WriteFileAtomically(folder + "/server.pem", CertificatePem(leaf.get()), 0644)) {
    error = "could not write the server's files in " + folder;
    return false;
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

bool CertificateAuthority::Initialize(const std::string& folder, const std::string& host, std::string& error) {
  TARVO_LOGGER(logger);
  std::error_code ignored;
  // A folder that could not be created shows up when writing into it fails.
  std::filesystem::create_directories(folder, ignored);
  // A root is usable only as a pair, so one missing file leads to a new key and certificate that
  // replace whichever was left.
  const bool had_root = FileExists(folder + "/root.pem") && FileExists(folder + "/root.key");
  if (!had_root && !MakeRoot(folder, error)) return false;
  if (!had_root) logger.Info("Made the test root in %s", folder.c_str());
  if (FileExists(folder + "/server.pem") && FileExists(folder + "/server.key")) return true;

  std::string root_text, key_text;
  if (!ReadText(folder + "/root.pem", root_text) || !ReadText(folder + "/root.key", key_text)) {
    error = "could not read the root's files in " + folder;
    return false;
  }
  SSL::X509Ptr root = SSL::ReadFirstCertificate(root_text);
  SSL::KeyPtr root_key = SSL::ReadPrivateKey(key_text);
  if (!root || !root_key) {
    error = "the root's files in " + folder + " are broken";
    return false;
  }
  if (!MakeServer(folder, host, root.get(), root_key.get(), error)) return false;
  logger.Info("Made the server's certificate for '%s' in %s", host.c_str(), folder.c_str());
  SSL::ReleaseThreadErrorState();
  return true;
}

bool CertificateAuthority::Load(const std::string& folder, std::string& error) {
  std::string root_key_text, server_text, server_key_text;
  if (!ReadText(folder + "/root.pem", root_pem_) || !ReadText(folder + "/root.key", root_key_text) ||
      !ReadText(folder + "/server.pem", server_text) || !ReadText(folder + "/server.key", server_key_text)) {
    error = "missing files in " + folder + " (run init-ca)";
    return false;
  }
  root_ = SSL::ReadFirstCertificate(root_pem_);
  root_key_ = SSL::ReadPrivateKey(root_key_text);
  // The server's pair is parsed only to find broken files now rather than when a listener uses
  // them; the results are dropped and the text is kept.
  if (!root_ || !root_key_ || !SSL::ReadFirstCertificate(server_text) || !SSL::ReadPrivateKey(server_key_text)) {
    error = "broken certificate or key files in " + folder;
    SSL::ReleaseThreadErrorState();
    return false;
  }
  server_identity_ = server_text + root_pem_ + server_key_text;
  return true;
}

// Works in stages that share ok: check the request, take its description, build and sign, then
// fill issued. A failed stage sets error and skips the rest, so issued stays untouched on failure
// and control still reaches the release of the thread's error state.
bool CertificateAuthority::SignNodeRequest(const std::string& request, uint64_t nid, int32_t serial, int days,
                                           Issued& issued, std::string& error) const {
  BIO* bio = BIO_new_mem_buf(request.data(), static_cast<int>(request.size()));
  SSL::RequestPtr parsed(bio ? PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  // Borrowed from parsed, not owned: it stays valid only while parsed lives and must not be freed.
  EVP_PKEY* key = parsed ? X509_REQ_get0_pubkey(parsed.get()) : nullptr;
  bool ok = false;
  if (!parsed || !key) {
    error = "not a certificate request";
  } else if (X509_REQ_verify(parsed.get(), key) != 1) {
    error = "the request's signature does not match its key";
  } else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) < kKeyBits) {
    error = "the request's key is not RSA of 2048 bits or more";
  } else if (serial <= 0 || !root_ || !root_key_) {
    error = "no authority or serial to sign with";
  } else {
    ok = true;
  }
  std::string description;
  if (ok) {
    const X509_NAME* subject = X509_REQ_get_subject_name(parsed.get());
    // Starting at -1 finds the first description; a negative index means there is none. OpenSSL
    // allocates the UTF-8 text, so it is freed after the copy, and an absent, empty or
    // unconvertible value ends in the same refusal.
    const int index = X509_NAME_get_index_by_NID(subject, NID_description, -1);
    unsigned char* utf8 = nullptr;
    const int length =
        index >= 0 ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index))) : -1;
    if (length > 0) description.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    if (description.empty()) {
      error = "the request has no description";
      ok = false;
    }
  }
  SSL::X509Ptr certificate;
  if (ok) {
    X509_NAME* name = X509_NAME_new();
    // The subject is built anew: of the request only the description and the key are carried over,
    // and extensions it asks for, such as CA rights, are ignored. For nid 7 the CN is "node 7".
    ok = name && AddNameEntry(name, "description", description) && AddNameEntry(name, "emailAddress", "_") &&
         AddNameEntry(name, "CN", "node " + std::to_string(nid));
    if (ok) certificate = NewCertificate(serial, name, key, -3600, days);
    X509_NAME_free(name);
    ok = certificate && X509_set_issuer_name(certificate.get(), X509_get_subject_name(root_.get())) == 1 &&
         AddExtension(certificate.get(), root_.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(certificate.get(), root_.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
         X509_sign(certificate.get(), root_key_.get(), EVP_sha256()) > 0;
    if (!ok) error = "signing failed: " + SSL::EarliestLibraryError();
  }
  if (ok) {
    issued.certificate = CertificatePem(certificate.get()) + root_pem_;
    issued.serial = serial;
    // Read back from the certificate, so the reported expiry is exactly the signed one.
    issued.expires = SSL::ASN1TimeToTime(X509_get0_notAfter(certificate.get()));
  }
  SSL::ReleaseThreadErrorState();
  return ok;
}

}  // namespace tarvo::AccountServer
