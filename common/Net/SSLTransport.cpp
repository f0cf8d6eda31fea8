/*
 * Turns a connected socket into an encrypted transport. CreateSSL ties a new connection object to
 * the socket and runs the handshake, in one blocking call or, with a deadline, in non-blocking
 * steps that AwaitWanted spaces out. CreateSSLTransport then reads the peer's serial, wraps the
 * object in a socket and puts a transport over it. A failed CreateSSL frees its object but leaves
 * the socket open, so the caller can still close it.
 */
#include "common/Net/SSLTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>

#include <csignal>
#include <mutex>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/CertificateSerial.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/Tools.h"

namespace tarvo::Net {
namespace {

// A peer that vanished must fail the write, not end the process.
void IgnoreBrokenPipeSignal() {
  // The signal's disposition belongs to the whole process, so setting it once is enough for every
  // connection on every thread.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string LibraryErrorText() {
  char text[256] = "";
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
  return text;
}

// The serial of the peer's certificate as a 32-bit number; one longer than
// four bytes gives all bits set, no certificate 0.
bool PeerSerial(::SSL* ssl, int32_t& serial) {
  // This call returns a reference of our own, which is why the certificate is freed below on both
  // outcomes of the read.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (!certificate) return false;
  const bool read = X509_get0_serialNumber(certificate) != nullptr;
  if (read) serial = SSL::CertificateSerial(certificate);
  X509_free(certificate);
  return read;
}

int HandshakeStep(::SSL* ssl, bool server_side) { return server_side ? SSL_accept(ssl) : SSL_connect(ssl); }

enum class HandshakeEnd { kDone, kFailed, kLate };

// The handshake in steps on the socket made non-blocking, each waiting for
// what the last one asked, until `deadline_ms` has passed: a socket's own
// time-outs bound one read at a time, which a peer that trickles its bytes
// never lets run out. The socket is blocking again afterwards.
HandshakeEnd HandshakeWithin(::SSL* ssl, int socket, bool server_side, int deadline_ms) {
  // One fixed end time for all steps: with 5000 ms, a step that starts after 4900 ms has 100 ms
  // left to wait, not 5000.
  const uint64_t deadline = Core::Tools::SteadyClockNow() + static_cast<uint64_t>(deadline_ms);
  if (!Tools::SetSocketBlocking(socket, false)) return HandshakeEnd::kFailed;
  HandshakeEnd end = HandshakeEnd::kFailed;
  for (;;) {
    const int result = HandshakeStep(ssl, server_side);
    if (result == 1) {
      end = HandshakeEnd::kDone;
      break;
    }
    if (!AwaitWanted(ssl, result, socket, deadline)) {
      // AwaitWanted returns false both for a failed handshake and for a wait that ran out, so the
      // clock tells the two apart.
      if (Core::Tools::SteadyClockNow() >= deadline) end = HandshakeEnd::kLate;
      break;
    }
  }
  // A finished handshake still counts as failed when the socket cannot be made blocking again,
  // since callers are promised a blocking one.
  return Tools::SetSocketBlocking(socket, true) ? end : HandshakeEnd::kFailed;
}

}  // namespace

bool AwaitWanted(::SSL* ssl, int result, int socket, uint64_t deadline_ms) {
  // SSL_get_error also looks at this thread's error queue, so it has to follow the failed call
  // directly, on the same thread, with no other library call between.
  const int error = SSL_get_error(ssl, result);
  const short wanted = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
  return wanted && Tools::WaitReady(socket, wanted, deadline_ms);
}

::SSL* CreateSSL(int socket, SSL_CTX* context, bool server_side, int deadline_ms) {
  TARVO_LOGGER(logger);
  IgnoreBrokenPipeSignal();
  if (!context) {
    logger.Error("No SSL Context provided");
    return nullptr;
  }
  ::SSL* ssl = SSL_new(context);
  bool ok = ssl != nullptr;
  if (!ok) logger.Error("Unable to create SSL object");
  if (ok && SSL_set_fd(ssl, socket) != 1) {
    logger.Error("Unable to setup SSL connection");
    ok = false;
  }
  if (ok) {
    // Errors left on this thread by earlier work would make SSL_get_error misread a step that
    // merely wants to wait.
    ERR_clear_error();
    const HandshakeEnd end = deadline_ms > 0 ? HandshakeWithin(ssl, socket, server_side, deadline_ms)
                             : HandshakeStep(ssl, server_side) == 1 ? HandshakeEnd::kDone
                                                                    : HandshakeEnd::kFailed;
    ok = end == HandshakeEnd::kDone;
    if (end == HandshakeEnd::kLate) logger.Error("TLS handshake not done within %d ms", deadline_ms);
    if (!ok) {
      logger.Error(server_side ? "Failed to perform SSL accept" : "Failed to perform SSL connect");
      logger.Debug("handshake: %s", LibraryErrorText().c_str());
    }
  }
  if (!ok) {
    // Accepts null, so a failed SSL_new may come here too. The handle set with SSL_set_fd is not
    // closed by this.
    SSL_free(ssl);
    SSL::ReleaseThreadErrorState();
    return nullptr;
  }
  return ssl;
}

std::shared_ptr<IO::Transport> CreateSSLTransport(const std::string& name, int socket, SSL_CTX* context,
                                                  bool server_side, int32_t* serial, int deadline_ms) {
  TARVO_LOGGER(logger);
  ::SSL* ssl = CreateSSL(socket, context, server_side, deadline_ms);
  // Set before the failure check, so the caller reads 0 after a failed handshake as well;
  // PeerSerial leaves it alone when there is no certificate.
  if (serial) *serial = 0;
  if (!ssl) {
    logger.Error("Failed to create SSL object");
    return {};
  }
  if (serial && PeerSerial(ssl, *serial)) {
    logger.Debug("Cert serial of '%s' is %ld", name.c_str(), static_cast<long>(*serial));
  }
  // The socket owns the connection object from here on; this function must not free it any more.
  std::shared_ptr<IO::Socket> ssl_socket = MakeSSLSocket(name, ssl);
  std::shared_ptr<IO::Transport> transport = IO::Transport::Create(std::move(ssl_socket));
  transport->SetMode(server_side ? 1 : 2);
  SSL::ReleaseThreadErrorState();
  return transport;
}

std::shared_ptr<IO::Transport> CreateSSLTransportWithSharedContext(const std::string& name, int socket,
                                                                   const SSL::ContextPtr& context, bool server_side,
                                                                   int32_t* serial, int deadline_ms) {
  // A reference of our own keeps the context alive through a long handshake, even if the caller's
  // pointer is replaced meanwhile.
  const SSL::ContextPtr held = context;
  return CreateSSLTransport(name, socket, held.get(), server_side, serial, deadline_ms);
}

}  // namespace tarvo::Net
