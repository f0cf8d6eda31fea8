/*
 * Supplies the root certificates that TLS contexts trust, from places named by one process-wide
 * set of settings under a lock. GetRootCertificate reads its text once and keeps it until the
 * settings are replaced. The two functions that fill a context instead read their bundle anew on
 * each call and pass it through AddPemCertificates into the context's store.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/System/DataFolder.h"
#include "common/Core/Tools.h"
#include "common/Net/SSLContext.h"
#include "platform/crt/Errno.h"
#include "platform/machine/MachineRoot.h"

namespace tarvo::SSL {
namespace {

// The lock guards both fields; `root` belongs to the current settings and is dropped together with
// them.
struct TrustState {
  std::mutex lock;
  TrustSettings settings = DefaultTrustSettings();
  std::optional<std::string> root;  // read on first use
};

TrustState& State() {
  // Allocated and never freed, so code that runs during static destruction at exit can still use
  // it.
  static TrustState* state = new TrustState;
  return *state;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Adds every PEM certificate of `bio` to `store`; returns how many went in.
int AddPemCertificates(BIO* bio, X509_STORE* store) {
  TARVO_LOGGER(logger);
  int added = 0;
  // The loop ends at the first null, which means the end of the input or a block that cannot be
  // parsed. Either way the library has queued an error, hence the release after the loop.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, certificate) == 1) {
      ++added;
    } else {
      logger.Warning("unable to add a root CA to ssl context");
    }
    // The store takes a reference of its own when it accepts a certificate, so ours is dropped in
    // both cases.
    X509_free(certificate);
  }
  ReleaseThreadErrorState();
  return added;
}

}  // namespace

TrustSettings DefaultTrustSettings() {
  TrustSettings settings;
  settings.root_certificate = [] { return ReadWholeFile(platform::MachinePath("ssl/root.pem")); };
  settings.root_file_path = [] {
    const std::string configured = Core::Tools::Utf16StringToUtf8(Core::Config::GetWide("cacertpem", u""));
    return configured.empty() ? Core::Tools::GetDataFolder(true) + "/cacert.pem" : configured;
  };
  settings.system_store_path = "/etc/ssl/certs/ca-certificates.crt";
  return settings;
}

void SetTrustSettings(TrustSettings settings) {
  TrustState& state = State();
  std::lock_guard guard(state.lock);
  state.settings = std::move(settings);
  // Without this, GetRootCertificate would go on returning the text read under the old settings.
  state.root.reset();
}

std::string GetRootCertificate() {
  TrustState& state = State();
  std::lock_guard guard(state.lock);
  // An empty text is kept as well: the optional then holds a value, so a missing file is not tried
  // again until SetTrustSettings. The function runs under the lock and must not call back into
  // these accessors.
  if (!state.root) state.root = state.settings.root_certificate();
  return *state.root;
}

bool AddMozillaRootCAToContext(SSL_CTX* context) {
  TARVO_LOGGER(logger);
  std::string path;
  {
    TrustState& state = State();
    std::lock_guard guard(state.lock);
    if (state.settings.root_file_path) path = state.settings.root_file_path();
  }
  if (path.empty()) return false;

  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    logger.Warning("Unable to open cacert.pem for reading: error=%d, path=%s", platform::crt::FromLinuxErrno(errno),
                   path.c_str());
    return false;
  }
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  if (size < 0) {
    logger.Warning("Unable to get size of cacert.pem file (%d)", platform::crt::FromLinuxErrno(errno));
    return false;
  }
  stream.seekg(0);
  // Sized from the end position found above; the stream was set back to the start so that the read
  // covers the whole file.
  std::string contents(static_cast<size_t>(size), '\0');
  stream.read(contents.data(), size);
  if (size == 0 || stream.gcount() == 0) {
    logger.Warning("Error reading cacert.pem file (%d)", platform::crt::FromLinuxErrno(errno));
    return false;
  }

  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!store) {
    logger.Debug("ssl context has no store to add CAs");
    return false;
  }
  // The BIO reads straight from `contents` without copying, so the string must outlive it. The
  // length is what was really read, which keeps the zero padding of a short read out of the
  // parser.
  BIO* bio = BIO_new_mem_buf(contents.data(), static_cast<int>(stream.gcount()));
  const int added = bio ? AddPemCertificates(bio, store) : 0;
  BIO_free(bio);
  return added > 0;
}

// Linux keeps the trusted roots as one PEM bundle where Windows has its
// "ROOT" store; an unreadable bundle is a store that cannot be opened.
bool AddSystemRootCAToContext(SSL_CTX* context) {
  TARVO_LOGGER(logger);
  if (!context) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!store) {
    logger.Debug("ssl context has no store to add CAs");
    return false;
  }
  std::string path;
  {
    TrustState& state = State();
    std::lock_guard guard(state.lock);
    // Copied so that the file is opened and parsed without holding the lock.
    path = state.settings.system_store_path;
  }
  BIO* bio = BIO_new_file(path.c_str(), "rb");
  if (!bio) {
    ReleaseThreadErrorState();
    return false;
  }
  // The count is ignored: true says that the bundle could be opened, not that it held a usable
  // certificate.
  AddPemCertificates(bio, store);
  BIO_free(bio);
  return true;
}

}  // namespace tarvo::SSL
