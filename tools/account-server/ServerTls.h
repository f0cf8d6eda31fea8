#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "common/Net/SSLContext.h"

// The server's TLS contexts. They trust the server's own authority, given
// as text, and never the process-wide trust settings, which belong to
// whatever node code shares the process.
namespace tarvo::AccountServer {

enum class ClientCertificates { kRequired, kNone };

// A server context with `identity` (certificate, chain, key); with
// kRequired a client must present a certificate chained to `root_pem`.
// Empty on failure.
SSL::ContextPtr CreateServerContext(const std::string& identity, const std::string& root_pem,
                                    ClientCertificates client_certificates);

// The node id and serial of the client certificate of a handshaken
// connection: the id from the common name ("node 12" or "12"), 0 when the
// name holds none; the serial as nodes compare it.
void ReadClientCertificate(::SSL* ssl, uint64_t& nid, int32_t& serial);

}  // namespace tarvo::AccountServer
