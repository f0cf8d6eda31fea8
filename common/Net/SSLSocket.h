#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/Net/Socket.h"

namespace tarvo::Net {

// A TLS connection as a Socket (kind 1). OpenSSL does not allow one
// connection to be read and written at once, yet the transport reads on one
// loop while it writes on another and closes from a third thread; so the
// socket drives the connection without blocking, serialises every library
// call on it, and waits for the network outside that lock. Its waits also
// end a link whose path died while our bytes were in flight (TCPPeerWatch).
class SSLSocket : public IO::Socket {
 public:
  // How long a peer may acknowledge nothing while what we sent waits for it:
  // what keep-alive allows a peer that stopped answering on every link
  // (10 s idle, then ten probes a second apart).
  static constexpr uint32_t kPeerSilenceLimitMs = 20000;

  // Takes `ssl`, whose handshake is complete, and switches its socket to
  // non-blocking mode.
  explicit SSLSocket(::SSL* ssl);
  // Closes, then frees the connection object.
  ~SSLSocket() override;

  int Read(void* buffer, size_t length, int& error) override;
  int Write(const void* data, size_t length, int& error) override;
  // True while the connection object exists and no close notification was
  // sent or received.
  bool IsOpen() override;
  // Sends the close notification once (without waiting for the peer's),
  // shuts the socket down both ways and closes it.
  void Close() override;
  int GetKind() override;

 private:
  enum class Step { kDone, kWait, kFailed };
  // One non-blocking library call under the lock; on kWait, `events` says
  // what the socket must become ready for.
  template <typename Call>
  Step Attempt(Call call, int& result, int& error, short& events);
  // Waits outside the lock until the socket is ready or shut down; false
  // with `error` set once the socket is closed (106) or its peer is gone
  // (SSL_ERROR_SYSCALL, as a read or write of a link that timed out fails).
  bool WaitReady(short events, int& error);
  // Repeats `call` (SSL_read or SSL_write) until it moves bytes or fails,
  // counting them in `counter`; a close notification ends a read with 108.
  template <typename Call>
  int Transfer(Call call, std::atomic<uint64_t>& counter, int& error);
  void ReleaseIo();
  // Puts a buffer in front of the socket for writes, so that the records of
  // one Write leave in few sends. Constructor only.
  void GatherWrites();
  // Sends what the buffer holds, waiting outside the lock while the socket
  // is full; false with `error` set when the socket failed or was closed.
  bool FlushGathered(int& error);

  std::mutex lock_;  // guards the connection object, closed_ and io_threads_
  ::SSL* ssl_;
  int handle_;
  bool closed_ = false;
  // Threads waiting on the handle; the last one out closes a handle that
  // Close could only shut down, so no wait ever sees a reused descriptor.
  int io_threads_ = 0;
};

// A socket named `name` that owns `ssl` from now on.
std::shared_ptr<IO::Socket> MakeSSLSocket(const std::string& name, ::SSL* ssl);

}  // namespace tarvo::Net
