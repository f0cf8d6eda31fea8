#include "common/Net/udt/UDTConnect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <udt/ccc.h>
#include <udt/udt.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"
#include "common/Net/udt/UDTCC.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net {
namespace {

constexpr int kConnectAttempts = 2;
constexpr int kListenBacklog = 10;

void SetIntegerOption(UDTHandle socket, UDTOpt option, int value) {
  UDT::setsockopt(socket, 0, option, &value, sizeof(value));
}

void SetFlagOption(UDTHandle socket, UDTOpt option, bool value) {
  // The library reads these flags as a 4-byte value.
  const int flag = value ? 1 : 0;
  UDT::setsockopt(socket, 0, option, &flag, sizeof(flag));
}

// The option results are not checked: a refused option leaves the library's
// default, which still carries the stream.
void SetConnectionOptions(UDTHandle socket) {
  SetIntegerOption(socket, UDT_MSS, kUDTSegmentSize);
  SetIntegerOption(socket, UDT_SNDBUF, kUDTBufferBytes);
  SetIntegerOption(socket, UDT_RCVBUF, kUDTBufferBytes);
  SetFlagOption(socket, UDT_SNDSYN, true);
  SetFlagOption(socket, UDT_RCVSYN, true);
  // A link that is ended is done with: its close must not wait (by default
  // up to 180 s) for a peer that acknowledges nothing more, on the thread
  // that ends it. What it had not sent is dropped with it.
  const linger at_once{0, 0};
  UDT::setsockopt(socket, 0, UDT_LINGER, &at_once, sizeof(at_once));
  // The library takes the factory object itself and keeps a clone of it.
  CCCFactory<UDTCC::CTCP> factory;
  UDT::setsockopt(socket, 0, UDT_CC, static_cast<CCCVirtualFactory*>(&factory), sizeof(factory));
}

// The library keeps its state in one static object, destroyed at exit, and
// its collector thread keeps releasing closed sockets out of it until the
// last cleanup: left running, the collector frees again what the exit has
// freed. This object is made on first use, after the library's own, so it is
// destroyed before it; the cleanup stops the collector, which first closes
// and releases every socket left, with the queue threads of their UDP
// sockets. A forked child has none of those threads and must not wait for
// them.
class LibraryUse {
 public:
  LibraryUse() : process_(::getpid()) { UDT::startup(); }
  ~LibraryUse() {
    if (::getpid() == process_) UDT::cleanup();
  }
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;

 private:
  const pid_t process_;
};

void UseLibrary() { static LibraryUse use; }

// True when binding failed before the library took the descriptor into its
// own hands; once it had it, the library closes it even when binding fails.
bool BindFailedBeforeTakingSocket(int code) {
  return code == CUDTException::EINVSOCK || code == CUDTException::EINVOP || code == CUDTException::EINVPARAM;
}

// Whether the connection's source is the endpoint of the punched hole.
bool IsFrom(const sockaddr_storage& peer, const UDTEndpoint& remote) {
  if (peer.ss_family != AF_INET) return false;
  const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
  return address.sin_addr.s_addr == remote.address && ntohs(address.sin_port) == remote.port;
}

}  // namespace

// The steps log under their own names, so they stay out of the anonymous
// namespace.
//
// A UDT stream socket bound to a duplicate of `udp_socket`, or kNoUDTSocket.
static UDTHandle OpenBoundSocket(int udp_socket) {
  TARVO_LOGGER(logger);
  UseLibrary();
  const UDTHandle socket = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == UDT::INVALID_SOCK) {
    logger.Error("UDT::socket() failed: %s", UDTLastErrorMessage());
    return kNoUDTSocket;
  }
  SetConnectionOptions(socket);
  // The library closes the descriptor it is bound to when it collects its
  // last socket on it, some time after the close; the caller's own
  // descriptor must stay the caller's to close.
  const int library_descriptor = ::fcntl(udp_socket, F_DUPFD_CLOEXEC, 0);
  if (library_descriptor < 0) {
    logger.Error("UDT::bind2() failed: %s",
                 Core::Tools::ErrnoToString(platform::crt::FromLinuxErrno(errno)).c_str());
    UDT::close(socket);
    return kNoUDTSocket;
  }
  if (UDT::bind2(socket, library_descriptor) == UDT::ERROR) {
    logger.Error("UDT::bind2() failed: %s", UDTLastErrorMessage());
    if (BindFailedBeforeTakingSocket(UDTLastErrorCode())) ::close(library_descriptor);
    UDT::close(socket);
    return kNoUDTSocket;
  }
  return socket;
}

// One connect call: 0 on success, else the library's code. "Already
// connected" counts as success only when the socket really is.
static int Connect(UDTHandle socket, const addrinfo& address) {
  if (UDT::connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) != UDT::ERROR) return 0;
  const int code = UDTLastErrorCode();
  if (code == CUDTException::ECONNSOCK && UDT::getsockstate(socket) == CONNECTED) return 0;
  return code;
}

// The library keeps a timed-out connect registered on its socket: another
// connect there is refused as "already connecting", or cut short once the
// old registration expires. So each attempt gets a fresh socket.
static UDTHandle ConnectAsMaster(int udp_socket, const UDTEndpoint& remote) {
  TARVO_LOGGER(logger);
  UDTHandle socket = OpenBoundSocket(udp_socket);
  if (socket == kNoUDTSocket) return kNoUDTSocket;
  const std::string host = remote.AddressText();
  const std::string port = std::to_string(remote.port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* resolved = nullptr;
  const int resolve_error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &resolved);
  if (resolve_error != 0) {
    logger.Error("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), resolve_error);
    UDT::close(socket);
    return kNoUDTSocket;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(resolved, &::freeaddrinfo);

  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) {
      UDT::close(socket);
      socket = OpenBoundSocket(udp_socket);
      if (socket == kNoUDTSocket) return kNoUDTSocket;
    }
    logger.Debug("Performing UDT's connect: %s:%s", host.c_str(), port.c_str());
    const int code = Connect(socket, *address);
    if (code == 0) {
      logger.Debug("UDT's connect complete");
      return socket;
    }
    // A Slave that is not listening yet shows as a time-out: try again.
    if (code != CUDTException::ETIMEOUT && code != CUDTException::ENOSERVER) {
      logger.Error("UDT::connect(%s, %s): %d: %s", host.c_str(), port.c_str(), code, UDTLastErrorMessage());
    }
  }
  UDT::close(socket);
  return kNoUDTSocket;
}

// Listens on `socket` and returns the first connection from `remote` that
// comes within `limit_ms`, or kNoUDTSocket, logged, when listening failed,
// none came or the wait failed. The listener answers whoever reaches the
// port, and the punched port is no secret: a connection from anywhere else
// is closed and the wait goes on, or a stranger that connected first would
// have the link and the peer none. The library tells a poll only of
// connections that come after the socket joined it, so the socket joins
// before it listens: a peer already connecting is accepted at once.
static UDTHandle AcceptFrom(UDTHandle socket, const UDTEndpoint& remote, uint64_t limit_ms) {
  TARVO_LOGGER(logger);
  const int poll = UDT::epoll_create();
  if (poll < 0) {
    logger.Error("UDT::epoll_create() failed: %s", UDTLastErrorMessage());
    return kNoUDTSocket;
  }
  const int events = UDT_EPOLL_IN;
  UDTHandle accepted = kNoUDTSocket;
  if (UDT::epoll_add_usock(poll, socket, &events) == UDT::ERROR) {
    logger.Error("UDT::epoll_add_usock() failed: %s", UDTLastErrorMessage());
  } else if (UDT::listen(socket, kListenBacklog) == UDT::ERROR) {
    logger.Error("UDT::listen() failed: %s", UDTLastErrorMessage());
  } else {
    const uint64_t deadline = Core::Tools::SteadyClockNow() + limit_ms;
    while (accepted == kNoUDTSocket) {
      const uint64_t now = Core::Tools::SteadyClockNow();
      std::set<UDTHandle> readable;
      if (now >= deadline ||
          UDT::epoll_wait(poll, &readable, nullptr, static_cast<int64_t>(deadline - now)) <= 0) {
        logger.Error("No UDT connection came within %llu ms: %s", static_cast<unsigned long long>(limit_ms),
                     UDTLastErrorMessage());
        break;
      }
      sockaddr_storage peer{};
      int peer_length = sizeof(peer);
      const UDTHandle candidate = UDT::accept(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length);
      if (candidate == UDT::INVALID_SOCK) {
        logger.Error("UDT::accept() failed: %s", UDTLastErrorMessage());
        break;
      }
      std::string host, port;
      Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&peer), static_cast<socklen_t>(peer_length), host, port);
      if (IsFrom(peer, remote)) {
        logger.Debug("Got UDT's incomming connection: %s:%s", host.c_str(), port.c_str());
        accepted = candidate;
      } else {
        logger.Warning("UDT connection from %s:%s refused: the hole was punched for %s:%d", host.c_str(),
                       port.c_str(), remote.AddressText().c_str(), remote.port);
        UDT::close(candidate);
      }
    }
  }
  UDT::epoll_release(poll);
  return accepted;
}

// The accepted socket shares the listener's UDP socket and keeps it open
// after the listener is closed.
static UDTHandle AcceptAsSlave(int udp_socket, const UDTEndpoint& remote, uint64_t accept_limit_ms) {
  TARVO_LOGGER(logger);
  const UDTHandle listener = OpenBoundSocket(udp_socket);
  if (listener == kNoUDTSocket) return kNoUDTSocket;
  logger.Debug("Waiting for UDT's incomming connection");
  const UDTHandle accepted = AcceptFrom(listener, remote, accept_limit_ms);
  UDT::close(listener);
  return accepted;
}

UDTHandle ConnectUDT(int udp_socket, const UDTEndpoint& remote, UDTRole role, uint64_t accept_limit_ms) {
  return role == UDTRole::kMaster ? ConnectAsMaster(udp_socket, remote)
                                   : AcceptAsSlave(udp_socket, remote, accept_limit_ms);
}

int UDTLastErrorCode() { return UDT::getlasterror_code(); }

const char* UDTLastErrorMessage() { return UDT::getlasterror_desc(); }

}  // namespace tarvo::Net
