#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/SSLContext.h"
#include "common/Net/Transport.h"

// A connected TCP socket made into an encrypted byte transport. The calls
// block the calling thread for the handshake, which has no time-out of its
// own unless it is given a deadline.
namespace tarvo::Net {

// The connection object after a completed handshake (accepting when
// `server_side`), or null, logged. The caller keeps the socket handle.
// With a `deadline_ms` above 0 the whole handshake is done within it or
// fails: a peer that may be anyone could otherwise hold the calling thread
// by sending its bytes just fast enough for any socket time-out.
::SSL* CreateSSL(int socket, SSL_CTX* context, bool server_side, int deadline_ms = 0);

// After a call on `ssl` over its non-blocking `socket` returned `result`:
// waits until the socket is ready for what the call asked for (to read or
// to write), up to `deadline_ms`, a reading of Core::Tools::SteadyClockNow.
// False when the call asked for neither (it failed), or on the deadline.
bool AwaitWanted(::SSL* ssl, int result, int socket, uint64_t deadline_ms);

// A transport named `name` over the handshaken socket, its mode 1 on the
// accepting side and 2 on the connecting side; empty on failure, when the
// caller still owns the handle and closes it. On success the transport owns
// the handle. With `serial`, it receives the peer certificate's serial number
// (all bits set when longer than four bytes; 0 when there is none). With a
// `deadline_ms` above 0 the handshake is done within it, as in CreateSSL.
std::shared_ptr<IO::Transport> CreateSSLTransport(const std::string& name, int socket, SSL_CTX* context,
                                                  bool server_side, int32_t* serial = nullptr, int deadline_ms = 0);
// The same, holding the context for the duration of the call.
std::shared_ptr<IO::Transport> CreateSSLTransportWithSharedContext(const std::string& name, int socket,
                                                                   const SSL::ContextPtr& context, bool server_side,
                                                                   int32_t* serial = nullptr, int deadline_ms = 0);

}  // namespace tarvo::Net
