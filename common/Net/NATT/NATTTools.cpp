#include "common/Net/NATT/NATTTools.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net::NATT::Tools {
namespace {

// Enough draws to get past a crowded port range, few enough that a host
// where no port can be bound fails at once.
constexpr int kBindAttempts = 64;
constexpr int kProbeTimeoutMs = 1000;
constexpr uint8_t kProbeMagic[2] = {0x08, 0xE1};
// The answer's first two bytes are not examined: any datagram of the
// answer's length from the server's address is the answer.

sockaddr_in MakeAddress(const IPv4& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip.to_uint());
  address.sin_port = htons(port);
  return address;
}

// The random draw keeps its range; a count of the process's draws moves it
// on, since the clock-seeded generator repeats itself within one
// millisecond. Two sockets of one process must not get the same port even
// on different addresses (or in different network namespaces): UDT shares
// one multiplexer between all its sockets on a port, so a UDT socket would
// run on the other socket.
uint16_t DrawPort() {
  static std::atomic<uint32_t> draws{0};
  return static_cast<uint16_t>(20000 + (static_cast<uint32_t>(Core::Tools::Random()) + draws++) % 30000);
}

}  // namespace

ssize_t ReceiveFrom(int socket, const sockaddr_in& expected, uint8_t* buffer, size_t size, uint64_t deadline_ms) {
  for (int datagrams = 0; datagrams < 64; ++datagrams) {
    const uint64_t now = Core::Tools::SteadyClockNow();
    if (now >= deadline_ms) return -1;
    pollfd wait{socket, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(deadline_ms - now)) <= 0) return -1;
    sockaddr_in source{};
    socklen_t source_length = sizeof(source);
    const ssize_t length =
        recvfrom(socket, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &source_length);
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    if (source.sin_family == AF_INET && source.sin_addr.s_addr == expected.sin_addr.s_addr &&
        source.sin_port == expected.sin_port) {
      return length;
    }
  }
  return -1;
}

bool ReadProbeAnswer(const uint8_t* answer, size_t length, uint16_t local_port, IPv4& external_ip, bool& port_kept) {
  external_ip = IPv4::any();
  port_kept = false;
  if (length != kProbeLength) return false;
  const uint16_t seen_port = static_cast<uint16_t>(answer[2] | (answer[3] << 8));
  uint32_t address_bytes = 0;
  std::memcpy(&address_bytes, answer + 4, 4);
  external_ip = IPv4(ntohl(address_bytes));
  port_kept = seen_port == local_port;
  return true;
}

std::string ProbeServerHost() { return Core::Config::GetUtf8CStr(kServerHostValue, kDefaultServerHost); }

bool CreateBoundUDPSocket(const IPv4& local_ip, int& socket_out, uint16_t& port) {
  TARVO_LOGGER(logger);
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle < 0) {
    logger.Error("Failed to create socket");
    port = 0;
    return false;
  }
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (port == 0) port = DrawPort();
    const sockaddr_in address = MakeAddress(local_ip, port);
    if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      socket_out = handle;
      return true;
    }
    const int error = errno;
    port = 0;
    if (error != EADDRINUSE && error != EACCES) {
      logger.Error("Failed to bind socket: %d", platform::crt::FromLinuxErrno(error));
      close(handle);
      return false;
    }
  }
  logger.Error("Failed to bind socket: %d", platform::crt::kEADDRINUSE);
  close(handle);
  return false;
}

bool PollEIPD(const IPv4& local_ip, IPv4& external_ip, bool& port_kept) {
  return PollEIPDAt(local_ip, ProbeServerHost(), kProbePort, external_ip, port_kept);
}

bool PollEIPDAt(const IPv4& local_ip, const std::string& host, const std::string& port, IPv4& external_ip,
                bool& port_kept) {
  TARVO_LOGGER(logger);
  external_ip = IPv4::any();
  port_kept = false;
  int socket = Net::Tools::kNoSocket;
  uint16_t local_port = 0;
  if (!CreateBoundUDPSocket(local_ip, socket, local_port)) {
    logger.Error("Unable to create UDP socket");
    return false;
  }
  bool answered = false;
  addrinfo* resolved = nullptr;
  do {
    if (!Net::Tools::SetSocketTimeouts(socket, kProbeTimeoutMs)) {
      logger.Error("Unable to set UDP socket timeouts");
      break;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &resolved);
    if (result != 0) {
      logger.Error("getaddrinfo(%s,%s) failed: %d", host.c_str(), port.c_str(), result);
      resolved = nullptr;
      break;
    }
    uint8_t request[kProbeLength] = {kProbeMagic[0], kProbeMagic[1], static_cast<uint8_t>(local_port & 0xFF),
                                     static_cast<uint8_t>(local_port >> 8), 0, 0, 0, 0};
    if (sendto(socket, request, sizeof(request), 0, resolved->ai_addr, resolved->ai_addrlen) !=
        static_cast<ssize_t>(sizeof(request))) {
      break;
    }
    sockaddr_in server{};
    std::memcpy(&server, resolved->ai_addr, sizeof(server));
    // One byte more than an answer, so that a longer datagram shows.
    uint8_t answer[kProbeLength + 1] = {};
    const ssize_t length =
        ReceiveFrom(socket, server, answer, sizeof(answer), Core::Tools::SteadyClockNow() + kProbeTimeoutMs);
    if (length < 0) break;
    answered = ReadProbeAnswer(answer, static_cast<size_t>(length), local_port, external_ip, port_kept);
  } while (false);
  if (resolved) freeaddrinfo(resolved);
  close(socket);
  return answered;
}

}  // namespace tarvo::Net::NATT::Tools
