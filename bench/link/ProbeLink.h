#pragma once

// One connection of the link probe between two processes: the connecting
// end writes a header in the clear (what the connection is for and how many
// bulk bytes follow), then both ends make it a transport of that kind, as
// the services make their device links (TCP_NODELAY, a whole TLS handshake
// with each node's own context).

#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/SSLContext.h"
#include "common/Net/Transport.h"

namespace velmora::bench {

enum class ProbeKind : uint8_t {
  // A TLS handshake alone, to read what the two contexts negotiate.
  kHandshake = 'H',
  // Bulk bytes and framed round trips on TLS.
  kTLS = 'T',
  // The same on plain TCP through the same transport and framed connection.
  kPlain = 'P',
};

struct ProbeHeader {
  ProbeKind kind = ProbeKind::kHandshake;
  uint64_t bulk_bytes = 0;
};

// A listening socket on `address` (IPv4 text) and a free port; -1 on failure.
int ListenOn(const std::string& address, int& port);
// The next connection within `timeout_ms`, TCP_NODELAY set; -1 on failure.
int AcceptWithin(int listener, int timeout_ms);
// A blocking connection to `address`:`port`, TCP_NODELAY set; -1 on failure.
int ConnectTo(const std::string& address, int port);

// Blocking; false when the socket failed or the header is not one.
bool WriteHeader(int handle, const ProbeHeader& header);
bool ReadHeader(int handle, ProbeHeader& header);

// The transport of a TLS or plain connection after its header; it owns the
// handle. Empty on failure, when the caller still owns the handle.
std::shared_ptr<tarvo::IO::Transport> OpenTransport(int handle, ProbeKind kind, const tarvo::SSL::ContextPtr& context,
                                                    bool server_side);

// The handshake of a kHandshake connection: "<protocol> <cipher>" on the
// connecting side once done, "" on failure. The accepting side waits until
// the other end closes. Neither closes the handle.
std::string HandshakeOnly(int handle, const tarvo::SSL::ContextPtr& context, bool server_side);

}  // namespace velmora::bench
