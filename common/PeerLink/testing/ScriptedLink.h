#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Net/SSLContext.h"

namespace tarvo::PeerLink::Testing {

// One TCP link to a node's listener on loopback that a test scripts byte by
// byte: TLS with a certificate of the test's choice (or none), then whatever
// the test sends. It holds no thread, so a test can hold many.
class ScriptedLink {
 public:
  // Connects to `port` (from the loopback address `source`, giving up after
  // `connect_timeout_ms` when not 0); with a context, runs the TLS client
  // handshake too.
  ScriptedLink(int port, const SSL::ContextPtr& context, const char* source = "127.0.0.1",
               int connect_timeout_ms = 0);
  ~ScriptedLink();
  ScriptedLink(const ScriptedLink&) = delete;
  ScriptedLink& operator=(const ScriptedLink&) = delete;

  // Runs the TLS client handshake on the connection (once its plain bytes,
  // a relay exchange for one, are done).
  bool StartTLS(const SSL::ContextPtr& context);
  // Whether the connection (and the TLS handshake, when asked) is up.
  bool up() const { return up_; }
  bool Send(const std::vector<uint8_t>& bytes);
  // Reads exactly `count` bytes; false when the link ended or 10 s passed.
  bool Receive(size_t count, std::vector<uint8_t>& bytes);
  // Whether the node closed the link within 10 s without sending anything.
  bool ClosedByNode();
  // Whether the node has not closed the link yet, seen at once, for links
  // before TLS (any byte waiting counts as open).
  bool StillOpen();

 private:
  int socket_ = -1;
  ::SSL* ssl_ = nullptr;
  bool up_ = false;
};

}  // namespace tarvo::PeerLink::Testing
