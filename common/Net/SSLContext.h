#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>

// TLS set-up of the process and the three kinds of context every encrypted
// connection runs over:
// - identity: the node's certificate and key, trusting only the root;
// - host: no identity, trusting the root, the root-certificate file or the
//   system's roots, and checking the server's name;
// - anonymous: "ADH-AES256-SHA" without certificates, for the local link
//   between the desktop client and the service.
// Contexts are shared read-only once made; any thread may make one.
namespace tarvo::SSL {

// Frees the expected host name kept in the context, then the context.
using ContextPtr = std::shared_ptr<SSL_CTX>;

// Once per process, on the main thread, before any context.
void Initialize();
// Once at shutdown, after the last TLS object is gone.
void Uninitialize();

// Exactly one of the texts is non-empty: `identity` (PEM certificate, chain
// and key in any order) gives an identity context, `expected_host` a host
// context. Empty on failure, logged.
ContextPtr CreateContext(const std::string& identity, const std::string& expected_host);
// An identity context that also checks the server's name against
// `expected_host` (the root alone is trusted, as for any identity context);
// for a client that presents its identity to a server it knows by name.
// Empty on failure, logged.
ContextPtr CreateContextWithHost(const std::string& identity, const std::string& expected_host);
// The anonymous context; empty on failure.
ContextPtr CreateContextDH();

// The verification callback of CreateContext's contexts: 1 accepts, 0 refuses.
int VerifyCB(int preverify_ok, X509_STORE_CTX* store_context);

// Add the certificates of the root-certificate file, or of the system's
// store of trusted roots, to the context's store. True when they did.
bool AddMozillaRootCAToContext(SSL_CTX* context);
bool AddSystemRootCAToContext(SSL_CTX* context);

// The root every identity chains to, in PEM form; made on first use from the
// trust settings below.
std::string GetRootCertificate();

// Where trust comes from. The root is a setting of the machine, never a
// certificate compiled into the program; the service points these at its
// configuration, tests at their own authority.
struct TrustSettings {
  // The root certificate's PEM text; empty when the machine has none.
  std::function<std::string()> root_certificate;
  // The root-certificate file of host contexts; empty for none.
  std::function<std::string()> root_file_path;
  // The operating system's bundle of trusted roots (Debian's by default).
  std::string system_store_path;
};
// The defaults: the machine root's "ssl/root.pem" as the root; the file named
// by the setting "cacertpem", else "cacert.pem" in the machine-wide data
// folder, as the root-certificate file; /etc/ssl/certs/ca-certificates.crt.
TrustSettings DefaultTrustSettings();
// Replaces the settings; the root is read again on its next use.
void SetTrustSettings(TrustSettings settings);

// Releases the calling thread's TLS error state, as every function that
// touched the library does before it returns.
void ReleaseThreadErrorState();

}  // namespace tarvo::SSL
