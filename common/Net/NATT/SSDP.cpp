/*
 * Runs one SSDP search on a UDP socket that lives for a single call. Search parses the address
 * text and passes SendMSEARCH a callback that stores what arrives. SendMSEARCH opens and binds the
 * socket, joins the group if the target is multicast, sends the request and lets Collect poll for
 * replies before closing the socket. Collect turns each accepted datagram into an Answer with
 * GetHeader and drops those without USN or ST. Nothing outlives the call, so callbacks may refer
 * to the caller's locals.
 */
#include "common/Net/NATT/SSDP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/crt/Errno.h"

namespace tarvo::Net::SSDP {
namespace {

// Longest reply text that is read; recvfrom cuts off what exceeds it. Buffers need one byte more
// for the terminator.
constexpr size_t kDatagramSize = 1500;

struct SocketError {
  int number;
  std::string text;
};

// Must run right after the failing call, before anything else can change errno. The number is
// converted from Linux numbering, so it is logged in the same numbering as the platform::crt
// constants used below.
SocketError LastError() {
  const int number = platform::crt::FromLinuxErrno(errno);
  return {number, Core::Tools::ErrnoToString(number)};
}

// The results of GetHeader are ignored on purpose: a missing header leaves its field empty, and
// Collect tests usn and st for that.
Answer ParseAnswer(const char* text, size_t length, const std::string& address) {
  Answer answer;
  answer.address = address;
  GetHeader(text, length, "usn", answer.usn);
  GetHeader(text, length, "location", answer.location);
  GetHeader(text, length, "st", answer.st);
  GetHeader(text, length, "server", answer.server);
  return answer;
}

// Collects answers until the deadline or the last expected answer.
void Collect(int socket, const sockaddr_in& target, bool multicast,
             const std::function<void(const Answer&)>& callback, unsigned mx) {
  TARVO_LOGGER(logger);
  // Widened before multiplying, so a large mx cannot overflow unsigned; mx = 2 gives a deadline
  // 2000 ms ahead.
  const uint64_t deadline = Core::Tools::SteadyClockNow() + uint64_t{mx} * 1000;
  char buffer[kDatagramSize + 1];
  // Every datagram costs one round, so a flood cannot hold the caller.
  for (int rounds = 0; rounds < 1024; ++rounds) {
    const uint64_t now = Core::Tools::SteadyClockNow();
    pollfd wait{socket, POLLIN, 0};
    // The deadline test must come first, because the unsigned subtraction would wrap once now has
    // passed it. Only the time left is waited for, so stray datagrams do not prolong the search. A
    // failed poll returns -1 and falls through to recvfrom.
    if (now >= deadline || poll(&wait, 1, static_cast<int>(deadline - now)) == 0) {
      logger.Trace("Timed out while waiting for answer");
      return;
    }
    sockaddr_in source{};
    socklen_t source_length = sizeof(source);
    // MSG_DONTWAIT keeps this from blocking past the deadline when poll returned without a
    // datagram to read; the EAGAIN that results just starts another round.
    const ssize_t length =
        recvfrom(socket, buffer, kDatagramSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &source_length);
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      const SocketError error = LastError();
      logger.Error("error: %d: %s", error.number, error.text.c_str());
      return;
    }
    // A unicast search asked one gateway; nobody else speaks for it.
    const bool from_target = multicast || source.sin_addr.s_addr == target.sin_addr.s_addr;
    bool last = false;
    // An empty datagram is legal in UDP and does not mean end of stream, so it is skipped like one
    // from a foreign host.
    if (length > 0 && from_target) {
      // At most index 1500, the spare last byte of the buffer.
      buffer[length] = '\0';
      char address[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &source.sin_addr, address, sizeof(address));
      const Answer answer = ParseAnswer(buffer, static_cast<size_t>(length), address);
      // A reply without USN or ST does not end a unicast search; a complete one may still follow.
      if (!answer.usn.empty() && !answer.st.empty()) {
        callback(answer);
        last = !multicast;
      }
    }
    if (last) {
      logger.Trace("Got last packet");
      return;
    }
    logger.Trace("Waiting for another answer");
  }
}

}  // namespace

// HOST names the multicast group even when the request goes to a single gateway. The empty line at
// the end closes the header block.
std::string FormatMSEARCH(const std::string& search_target, unsigned mx) {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "ST: " + search_target + "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: " + std::to_string(mx) + "\r\n"
         "\r\n";
}

bool Search(const std::string& search_target, const std::string& target_address, uint16_t port, Answer& answer,
            unsigned mx) {
  boost::system::error_code error;
  // Accepts only a literal IP address; a host name sets the error, as no lookup is done.
  const auto target = boost::asio::ip::make_address(target_address, error);
  if (error) return false;
  bool answered = false;
  const bool sent = SendMSEARCH(
      search_target, target, port,
      [&](const Answer& received) {
        answer = received;
        answered = true;
      },
      mx);
  // SendMSEARCH also returns true when nobody replied, so both conditions are needed.
  return sent && answered;
}

bool SendMSEARCH(const std::string& search_target, const boost::asio::ip::address& target, uint16_t port,
                 const std::function<void(const Answer&)>& callback, unsigned mx) {
  TARVO_LOGGER(logger);
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle < 0) {
    const SocketError error = LastError();
    logger.Error("Failed to open M-SEARCH socket: %d: %s", error.number, error.text.c_str());
    return false;
  }
  // Address and port stay zero: the kernel picks a free port and accepts replies on any local
  // interface.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    const SocketError error = LastError();
    logger.Error("Failed to bind M-SEARCH socket: %d: %s", error.number, error.text.c_str());
    close(handle);
    return false;
  }
  const std::string address_text = target.to_string();
  // The socket is AF_INET, so an IPv6 target is refused before to_v4 below, which throws for such
  // an address.
  if (!target.is_v4()) {
    logger.Error("Failed to send M-SEARCH to %s: %d: %s", address_text.c_str(), platform::crt::kEAFNOSUPPORT,
                 Core::Tools::ErrnoToString(platform::crt::kEAFNOSUPPORT).c_str());
    close(handle);
    return false;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(target.to_v4().to_uint());
  destination.sin_port = htons(port);
  const bool multicast = target.is_multicast();
  if (multicast) {
    // The interface field stays zero, which leaves the choice of interface to the kernel.
    ip_mreq group{};
    group.imr_multiaddr = destination.sin_addr;
    if (setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
      const SocketError error = LastError();
      logger.Error("Failed to set join_group option on M-SEARCH socket: %d: %s", error.number, error.text.c_str());
      close(handle);
      return false;
    }
  }
  const std::string request = FormatMSEARCH(search_target, mx);
  logger.Debug("Sending M-SEARCH with ST '%s' to '%s:%d'", search_target.c_str(), address_text.c_str(), port);
  const ssize_t sent = sendto(handle, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                              sizeof(destination));
  if (sent != static_cast<ssize_t>(request.size())) {
    // A short send sets no errno, so an error is made up for the log instead of reading a stale
    // one.
    const SocketError error = sent < 0 ? LastError() : SocketError{platform::crt::kEMSGSIZE, "short send"};
    logger.Error("Failed to send M-SEARCH to %s: %d: %s", address_text.c_str(), error.number, error.text.c_str());
    close(handle);
    return false;
  }
  Collect(handle, destination, multicast, callback, mx);
  shutdown(handle, SHUT_RDWR);
  close(handle);
  return true;
}

// Either CR or LF ends a line, so CRLF yields an extra empty line that has no colon and is
// skipped. Text after the last line end is never examined. The first matching line wins.
bool GetHeader(const char* text, size_t length, const std::string& name, std::string& value) {
  size_t line_start = 0;
  for (size_t position = 0; position < length; ++position) {
    if (text[position] != '\r' && text[position] != '\n') continue;
    const std::string_view line(text + line_start, position - line_start);
    line_start = position + 1;
    const size_t colon = line.find(':');
    // A colon at or after name.size() proves that the line is at least as long as the name, which
    // keeps the comparison below inside the line.
    if (colon == std::string_view::npos || colon < name.size()) continue;
    if (strncasecmp(line.data(), name.c_str(), name.size()) != 0) continue;
    // Only blanks may stand between the name and the colon: "STATUS:" is
    // another header than "ST", "ST :" is the same.
    const std::string_view gap = line.substr(name.size(), colon - name.size());
    if (gap.find_first_not_of(" \t") != std::string_view::npos) continue;
    size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    value.assign(line.substr(value_start));
    return true;
  }
  return false;
}

}  // namespace tarvo::Net::SSDP
