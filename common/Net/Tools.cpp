/*
 * Splits and resolves host and port texts, formats addresses, and sets options on or waits for
 * sockets the caller owns, through the Linux resolver and socket calls. The errno values it logs
 * and the error GetAddrInfoPtr hands out are first translated to Windows numbering. The functions
 * keep no state between calls: texts from SplitHostPort can go to GetAddrInfoPtr, and
 * SockAddrToString turns a binary address back into such texts.
 */
#include "common/Net/Tools.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net::Tools {
namespace {

// Must run before another call can overwrite errno. The numbering differs from Linux's: ENOTSOCK,
// for one, comes out as 128.
int LastError() { return platform::crt::FromLinuxErrno(errno); }

}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // In "[fe80::1]:12063" the bracket closes at index 8 and a colon follows, so the host is the 7
    // characters from index 1 and the port starts at index 10. A bracketed text without a port
    // fails this test and is split at its first colon below.
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
      return true;
    }
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    // An empty text lands here too and leaves an empty port.
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return true;
}

namespace {

// The Winsock number of a getaddrinfo failure.
int ResolverError(int result, int linux_errno) {
  switch (result) {
    case EAI_NONAME: return 11001;   // WSAHOST_NOT_FOUND
    case EAI_AGAIN: return 11002;    // WSATRY_AGAIN
    case EAI_FAIL: return 11003;     // WSANO_RECOVERY
    case EAI_NODATA: return 11004;   // WSANO_DATA
    case EAI_SERVICE: return 10109;  // WSATYPE_NOT_FOUND
    case EAI_FAMILY: return 10047;   // WSAEAFNOSUPPORT
    case EAI_SOCKTYPE: return 10044; // WSAESOCKTNOSUPPORT
    case EAI_BADFLAGS: return 10022; // WSAEINVAL
    case EAI_MEMORY: return 8;       // WSA_NOT_ENOUGH_MEMORY
    // getaddrinfo leaves its cause in errno for this code, so here linux_errno counts; the other
    // cases ignore it.
    case EAI_SYSTEM: return platform::crt::FromLinuxErrno(linux_errno);
    default: return 11003;
  }
}

}  // namespace

std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port) {
  int error = 0;
  return GetAddrInfoPtr(host, port, error);
}

std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port, int& error) {
  TARVO_LOGGER(logger);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  // A host name holds no colon, so names are looked up as IPv4 and IPv6 is reached by a numeric
  // address.
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  addrinfo* list = nullptr;
  const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (result != 0) {
    // errno is read before the logger runs, which could change it.
    error = ResolverError(result, errno);
    logger.Error("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), result);
    return {};
  }
  error = 0;
  // freeaddrinfo releases the whole chain from its head, so entries reached through ai_next are
  // valid only while a holder of this pointer lives.
  return std::shared_ptr<addrinfo>(list, freeaddrinfo);
}

std::string FormatMAC(const uint8_t* bytes, size_t length) {
  if (length == 0) return "00-00-00-00-00-00";
  std::string text;
  try {
    // Three characters a byte cover the pair and its dash, so the appends below need no further
    // allocation: 6 bytes reserve 18 and use 17.
    text.reserve(length * 3);
  } catch (const std::bad_alloc&) {
    return "00-00-00-00-00-00";
  }
  for (size_t index = 0; index < length; ++index) {
    // Two digits, a dash and the terminating zero.
    char pair[4];
    std::snprintf(pair, sizeof(pair), index + 1 < length ? "%02x-" : "%02x", bytes[index]);
    text += pair;
  }
  return text;
}

bool SetSocketTimeouts(int socket, int milliseconds) {
  TARVO_LOGGER(logger);
  timeval timeout{};
  // 1500 ms becomes 1 s and 500000 us. Zero gives an all-zero timeval, which Linux takes as no
  // time-out.
  timeout.tv_sec = milliseconds / 1000;
  timeout.tv_usec = (milliseconds % 1000) * 1000;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    logger.Error("setsockopt(SO_RCVTIMEO) failed: %d\n", LastError());
    return false;
  }
  if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
    logger.Error("setsockopt(SO_SNDTIMEO) failed: %d\n", LastError());
    return false;
  }
  return true;
}

bool WaitReady(int socket, short events, uint64_t deadline_ms) {
  for (;;) {
    const uint64_t now = Core::Tools::SteadyClockNow();
    // A deadline already reached returns without polling, and the unsigned subtraction below
    // cannot wrap.
    if (now >= deadline_ms) return false;
    pollfd entry{socket, events, 0};
    const int result = ::poll(&entry, 1, static_cast<int>(deadline_ms - now));
    // poll also reports errors and hang-ups nobody asked for, so true can mean that the next read
    // or write will fail.
    if (result > 0) return true;
    // A signal only starts another round, which works out the remaining time afresh, so
    // interruptions do not push the deadline back.
    if (result < 0 && errno != EINTR) return false;
  }
}

bool SetSocketBlocking(int socket, bool blocking) {
  TARVO_LOGGER(logger);
  // FIONBIO takes the opposite sense of the parameter: non-zero makes the socket non-blocking.
  int non_blocking = blocking ? 0 : 1;
  if (ioctl(socket, FIONBIO, &non_blocking) != 0) {
    logger.Error("Failed to %s non-blocking flags on socket", blocking ? "clear" : "set");
    return false;
  }
  return true;
}

namespace {

// The target platform's keep-alive call takes no count: it gives up after
// ten unanswered probes, where Linux stops at nine by default.
constexpr int kKeepAliveProbes = 10;

}  // namespace

// Linux takes the idle time and the probe interval in whole seconds.
bool SetSocketKeepAlive(int socket, int idle_ms, int interval_ms) {
  TARVO_LOGGER(logger);
  if (socket < 0) {
    logger.Error("no socket");
    return false;
  }
  // The kernel refuses 0 s, so anything under a second is raised to 1; above that the fraction is
  // dropped, 10999 ms giving 10 s.
  const int idle_seconds = idle_ms < 1000 ? 1 : idle_ms / 1000;
  const int interval_seconds = interval_ms < 1000 ? 1 : interval_ms / 1000;
  // The timing is set before keep-alive is switched on, so probing starts with these values. The
  // chain stops at the first failure, which leaves that call's errno for the log.
  if (setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof(idle_seconds)) != 0 ||
      setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof(interval_seconds)) != 0 ||
      setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(kKeepAliveProbes)) != 0) {
    logger.Error("WSAIoctl(): %d", LastError());
    return false;
  }
  const int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
    logger.Error("setsockopt(SOL_SOCKET, SO_KEEPALIVE): %d", LastError());
  }
  return true;
}

bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port) {
  TARVO_LOGGER(logger);
  char host_text[1025];
  char port_text[32];
  // The numeric flags keep this from asking a name server, so it does not wait on the network.
  const int result = getnameinfo(address, length, host_text, sizeof(host_text), port_text, sizeof(port_text),
                                 NI_NUMERICHOST | NI_NUMERICSERV);
  if (result != 0) {
    logger.Error("getnameinfo() failed: %s", gai_strerror(result));
    host.clear();
    port.clear();
    return false;
  }
  host = host_text;
  port = port_text;
  return true;
}

}  // namespace tarvo::Net::Tools
