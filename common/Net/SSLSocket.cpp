#include "common/Net/SSLSocket.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/Core/Logging.h"
#include "common/Net/SSLContext.h"
#include "common/Net/TCPPeerWatch.h"
#include "common/Net/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net {
namespace {

// The class given to a call that found the socket closed by Close.
constexpr int kClosedLocally = -1;
// Records of one Write gather in front of the socket up to this many bytes
// before they go out in one send: a 2 MiB write is then 8 sends instead of
// one a 16 KiB record.
constexpr long kWriteGatherBytes = 256 * 1024;
// How often a wait that sees nothing looks at the peer: a wait that sleeps
// anyway, so the bulk and round trips of a busy link never pay for it.
constexpr int kPeerCheckMs = 1000;

int ClampLength(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// Set before anything else uses the library: a link may still be closing
// while the process exits (a transport ended by its own loop is joined only
// then), and the library's own exit handler would free its state under it,
// so that closing would rebuild per-thread state nothing frees any more.
// The state lasts to the end of the process instead.
[[maybe_unused]] const bool kLibraryStateKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

SSLSocket::SSLSocket(::SSL* ssl) : ssl_(ssl), handle_(ssl ? SSL_get_fd(ssl) : -1) {
  if (!ssl_) return;
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record comes in one socket read with its header, and a stream's
  // records in few: every read waits on the socket only when the library
  // holds no whole record, so bytes it read ahead are never left waiting.
  SSL_set_read_ahead(ssl_, 1);
  GatherWrites();
  Tools::SetSocketBlocking(handle_, false);
}

void SSLSocket::GatherWrites() {
  // The socket's BIO serves reads and writes; writes go through a buffer
  // in front of it from now on, which holds a reference of its own, and
  // Write flushes it before it returns.
  BIO* socket_bio = SSL_get_wbio(ssl_);
  BIO* gather = BIO_new(BIO_f_buffer());
  if (!socket_bio || !gather || BIO_set_write_buffer_size(gather, kWriteGatherBytes) != 1 ||
      BIO_up_ref(socket_bio) != 1) {
    BIO_free(gather);
    return;
  }
  SSL_set0_wbio(ssl_, BIO_push(gather, socket_bio));
}

SSLSocket::~SSLSocket() {
  Close();
  if (ssl_) SSL_free(ssl_);
}

template <typename Call>
SSLSocket::Step SSLSocket::Attempt(Call call, int& result, int& ssl_error, short& events) {
  std::lock_guard guard(lock_);
  if (closed_) {
    result = -1;
    ssl_error = kClosedLocally;
    return Step::kFailed;
  }
  ERR_clear_error();
  result = call();
  if (result > 0) return Step::kDone;
  ssl_error = SSL_get_error(ssl_, result);
  ERR_clear_error();
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      events = POLLIN;
      return Step::kWait;
    case SSL_ERROR_WANT_WRITE:
      events = POLLOUT;
      return Step::kWait;
    default:
      return Step::kFailed;
  }
}

bool SSLSocket::WaitReady(short events, int& error) {
  int handle;
  {
    std::lock_guard guard(lock_);
    if (closed_) {
      error = platform::crt::kECONNABORTED;
      return false;
    }
    ++io_threads_;
    handle = handle_;
  }
  // Close shuts the socket down, which ends this wait with a hang-up.
  pollfd descriptor{handle, events, 0};
  bool peer_alive = true;
  for (;;) {
    const int ready = ::poll(&descriptor, 1, kPeerCheckMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    if (ready == 0) {
      peer_alive = TCPPeerAlive(handle, kPeerSilenceLimitMs);
      if (!peer_alive) break;
    }
  }
  ReleaseIo();
  if (peer_alive) return true;
  TARVO_LOGGER(logger);
  logger.Error("TCP peer of '%s' acknowledged nothing for %u ms while our bytes awaited it: the link is lost",
               name.c_str(), kPeerSilenceLimitMs);
  error = SSL_ERROR_SYSCALL;
  return false;
}

void SSLSocket::ReleaseIo() {
  std::lock_guard guard(lock_);
  if (--io_threads_ == 0 && closed_ && handle_ >= 0) {
    ::close(handle_);
    handle_ = -1;
  }
}

template <typename Call>
int SSLSocket::Transfer(Call call, std::atomic<uint64_t>& counter, int& error) {
  if (!ssl_) {
    error = platform::crt::kENOTSOCK;
    return -1;
  }
  for (;;) {
    int result = 0, ssl_error = 0;
    short events = 0;
    const Step step = Attempt(call, result, ssl_error, events);
    if (step == Step::kDone) {
      counter += static_cast<uint64_t>(result);
      return result;
    }
    if (step == Step::kWait) {
      if (WaitReady(events, error)) continue;
      return -1;
    }
    if (ssl_error == kClosedLocally) {
      error = platform::crt::kECONNABORTED;
      return -1;
    }
    if (ssl_error == SSL_ERROR_ZERO_RETURN) {
      error = platform::crt::kECONNRESET;
      return 0;
    }
    error = ssl_error;
    return result;
  }
}

int SSLSocket::Read(void* buffer, size_t length, int& error) {
  if (length == 0) return 0;
  return Transfer([&] { return SSL_read(ssl_, buffer, ClampLength(length)); }, bytes_read, error);
}

int SSLSocket::Write(const void* data, size_t length, int& error) {
  // One record a call (partial writes), gathered until the whole length is
  // taken or a call fails; what was taken is flushed before returning.
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int total = ClampLength(length);
  int written = 0;
  do {
    const int result = Transfer([&] { return SSL_write(ssl_, bytes + written, total - written); }, bytes_written, error);
    if (result <= 0) {
      if (written == 0) return result;
      break;
    }
    written += result;
  } while (written < total);
  return FlushGathered(error) ? written : -1;
}

bool SSLSocket::FlushGathered(int& error) {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (closed_) break;
      BIO* gathered = SSL_get_wbio(ssl_);
      if (BIO_flush(gathered) == 1) return true;
      if (!BIO_should_retry(gathered)) {
        error = platform::crt::kECONNRESET;
        return false;
      }
    }
    if (!WaitReady(POLLOUT, error)) return false;
  }
  error = platform::crt::kECONNABORTED;
  return false;
}

bool SSLSocket::IsOpen() {
  std::lock_guard guard(lock_);
  return ssl_ && !closed_ && SSL_get_shutdown(ssl_) == 0;
}

void SSLSocket::Close() {
  std::lock_guard guard(lock_);
  if (!ssl_ || closed_) return;
  closed_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ::shutdown(handle_, SHUT_RDWR);
  if (io_threads_ == 0) {
    ::close(handle_);
    handle_ = -1;
  }
  SSL::ReleaseThreadErrorState();
}

int SSLSocket::GetKind() { return kTLS; }

std::shared_ptr<IO::Socket> MakeSSLSocket(const std::string& name, ::SSL* ssl) {
  auto socket = std::make_shared<SSLSocket>(ssl);
  socket->name = name;
  return socket;
}

}  // namespace tarvo::Net
