#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/Core/Logging.h"
#include "common/Net/SSLContext.h"

namespace tarvo::SSL {

// OpenSSL 3 locks and initialises itself: it asks for no lock table and no
// locking callback. Its state lasts to the end of the process (SSLSocket).
void Initialize() {
  TARVO_LOGGER(logger);
  constexpr int kLibraryLockCount = 0;
  logger.Debug("Created %d OpenSSL locks.", kLibraryLockCount);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void Uninitialize() { CONF_modules_unload(1); }

void ReleaseThreadErrorState() { ERR_clear_error(); }

}  // namespace tarvo::SSL
