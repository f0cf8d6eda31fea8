/*
 * Asks a proxy for a tunnel over a blocking socket that the caller owns and that is never closed
 * here. ProxyHandshake builds one Proxy per call, and the settings' type picks the Init method
 * that runs the exchange. Each method puts its request together in memory, sends it, and reads no
 * further than the end of the proxy's reply, because the next byte on the stream already belongs
 * to the target. All steps share one absolute deadline, so a slow greeting leaves less time for
 * the request after it.
 */
#include "common/Net/connect/ProxyHandshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"
#include "common/Net/connect/DeadlineIO.h"
#include "common/Net/connect/ProxyStore.h"

namespace tarvo::Net {
namespace {

using Bytes = std::vector<uint8_t>;

// The length bytes of SOCKS5 fields.
constexpr size_t kMaxFieldLength = 255;
// Enough for any proxy's status line and headers; the reply is read only up
// to its blank line so that no byte of the tunnel is taken.
constexpr size_t kMaxHttpReplyHeader = 8192;

// Both SOCKS versions want the port with its high byte first: 443 is 0x01BB and goes out as 1,
// 187.
void AppendPort(Bytes& message, uint16_t port) {
  message.push_back(static_cast<uint8_t>(port >> 8));
  message.push_back(static_cast<uint8_t>(port & 0xFF));
}

// One handshake on one socket. The texts are copied, the socket is only borrowed.
class Proxy {
 public:
  // An absent "dns" means that the proxy resolves names, while one that is present but null counts
  // as false. The credentials stay empty when authentication is off, so InitSOCKS4 can append
  // user_ without looking at the flag.
  Proxy(int socket, const Json::Value& settings, const Json::Value& auth, bool auth_enabled, const std::string& host,
        const std::string& port, uint64_t deadline_ms)
      : host_(host),
        port_(port),
        endpoint_("[" + host + "]:" + port),
        user_(auth_enabled ? ProxyStore::TextOf(auth["user"]) : std::string()),
        passwd_(auth_enabled ? ProxyStore::TextOf(auth["passwd"]) : std::string()),
        dns_(!settings.isMember("dns") || ProxyStore::CountsAsTrue(settings["dns"])),
        auth_enabled_(auth_enabled),
        socket_(socket),
        deadline_ms_(deadline_ms) {}

  bool InitSOCKS4();
  bool InitSOCKS5();
  bool InitHTTP();

 private:
  // The target's first resolved address; logs and fails when there is none.
  std::shared_ptr<addrinfo> ResolveTarget() const;
  // Only the SOCKS requests need the port as a number; InitHTTP sends port_ as the text it is.
  uint16_t TargetPort() const { return static_cast<uint16_t>(std::strtoul(port_.c_str(), nullptr, 10)); }
  bool Send(const Bytes& message) const { return DeadlineIO::SendAll(socket_, message.data(), message.size(), deadline_ms_); }
  // A count below `length` means that the reply ended early. Callers compare it with what they
  // asked for, and the SOCKS requests also use it to see whether a reply code came at all.
  size_t Receive(uint8_t* buffer, size_t length) const {
    return DeadlineIO::RecvExact(socket_, buffer, length, deadline_ms_);
  }
  bool SOCKS5Authenticate();
  // Reads the rest of a SOCKS5 reply after its first four bytes: the bound
  // address in the form its type byte names, and the port.
  bool SOCKS5ConsumeBoundAddress(uint8_t address_type);

  std::string host_;
  std::string port_;
  // Used for log messages only; the requests are built from host_ and port_.
  std::string endpoint_;
  std::string user_;
  std::string passwd_;
  bool dns_;
  bool auth_enabled_;
  int socket_;
  uint64_t deadline_ms_;
};

// Called only when dns_ is off, so with dns_ on this class never looks the name up locally. The
// result owns the address bytes and must outlive the pointers that callers take into it.
std::shared_ptr<addrinfo> Proxy::ResolveTarget() const {
  TARVO_LOGGER(logger);
  auto resolved = Tools::GetAddrInfoPtr(host_, port_);
  if (!resolved) logger.Error("Failed to resolve address of remote peer '%s'", endpoint_.c_str());
  return resolved;
}

// The request is version 4, command 1, port, IPv4 address and a zero-terminated user id. With dns_
// on, the 4a form adds the host name and another zero: for localhost:443 without a user that is 4,
// 1, 1, 187, 0, 0, 0, 1, 0, "localhost", 0.
bool Proxy::InitSOCKS4() {
  TARVO_LOGGER(logger);
  Bytes request{4, 1};
  AppendPort(request, TargetPort());
  if (dns_) {
    // An address 0.0.0.x with x not zero cannot be a real target; it tells a 4a proxy to look for
    // a name after the user id.
    request.insert(request.end(), {0, 0, 0, 1});
  } else {
    auto resolved = ResolveTarget();
    if (!resolved) return false;
    // The address field has four bytes, so an IPv6 result cannot be sent. Only the first resolved
    // address is considered.
    if (resolved->ai_family != AF_INET) {
      logger.Error("Failed to resolve address of remote peer '%s'", endpoint_.c_str());
      return false;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(resolved->ai_addr);
    // s_addr is already in network order, so its bytes are copied as they lie in memory; swapping
    // them would reverse the address on a little-endian machine.
    const auto* octets = reinterpret_cast<const uint8_t*>(&address->sin_addr.s_addr);
    request.insert(request.end(), octets, octets + 4);
  }
  request.insert(request.end(), user_.begin(), user_.end());
  request.push_back(0);
  if (dns_) {
    request.insert(request.end(), host_.begin(), host_.end());
    request.push_back(0);
  }
  uint8_t reply[8] = {};
  const bool sent = Send(request);
  const size_t received = sent ? Receive(reply, sizeof(reply)) : 0;
  // Code 90 grants the request. All eight bytes must have arrived, or the missing ones would turn
  // up in front of the tunnel's data; a reply cut short after 90 ends in the default message
  // below.
  if (sent && received == sizeof(reply) && reply[1] == 90) {
    logger.Debug("Connected via SOCKS4 proxy to '%s'.", endpoint_.c_str());
    return true;
  }
  // Without a reply the code is still the request's command byte.
  switch (received >= 2 ? reply[1] : 1) {
    case 91:
      logger.Error("SOCKS4: request rejected or failed.");
      break;
    case 92:
      logger.Error("SOCKS4: request rejected because SOCKS server cannot connect to identd on the client.");
      break;
    case 93:
      logger.Error("SOCKS4: request rejected because the client program and identd report different user-ids.");
      break;
    default:
      logger.Error("SOCKS4: General Failure or Failed to connect destination server.");
      break;
  }
  return false;
}

// Runs between the proxy's choice of method and the connect request. The message is version 1,
// then user and password, each behind a length byte: "u" and "p" give 1, 1, 117, 1, 112. A zero in
// the second reply byte accepts them.
bool Proxy::SOCKS5Authenticate() {
  TARVO_LOGGER(logger);
  // A length byte cannot carry more; cutting the text would send other
  // credentials than the user gave.
  if (user_.size() > kMaxFieldLength || passwd_.size() > kMaxFieldLength) {
    logger.Error("SOCKS5: user name or password longer than %zu bytes.", kMaxFieldLength);
    return false;
  }
  Bytes message{1, static_cast<uint8_t>(user_.size())};
  message.insert(message.end(), user_.begin(), user_.end());
  message.push_back(static_cast<uint8_t>(passwd_.size()));
  message.insert(message.end(), passwd_.begin(), passwd_.end());
  uint8_t reply[2] = {};
  if (!Send(message) || Receive(reply, sizeof(reply)) != sizeof(reply) || reply[1] != 0) {
    logger.Error("Unable to authenticate on SOCKS5 proxy server.");
    return false;
  }
  return true;
}

// The address itself is not used, but it has to be taken off the stream or the tunnel would begin
// with it. A name carries its own length: a length byte of 9 leaves 9 + 2 = 11 bytes to read.
bool Proxy::SOCKS5ConsumeBoundAddress(uint8_t address_type) {
  size_t rest = 0;
  switch (address_type) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      uint8_t length = 0;
      if (Receive(&length, 1) != 1) return false;
      rest = length + 2u;
      break;
    }
    default:
      return false;  // no way to tell where the reply ends
  }
  // Sized for the longest form, a name of 255 bytes and the port, so no length byte can overrun
  // it.
  uint8_t bound[kMaxFieldLength + 2];
  return Receive(bound, rest) == rest;
}

bool Proxy::InitSOCKS5() {
  TARVO_LOGGER(logger);
  const Bytes greeting{5, 1, static_cast<uint8_t>(auth_enabled_ ? 2 : 0)};
  uint8_t choice[2] = {};
  // The proxy answers with the one method it picked. 255, its refusal of what was offered, fails
  // here like any value other than 0 and 2.
  if (!Send(greeting) || Receive(choice, sizeof(choice)) != sizeof(choice) || choice[0] != 5 ||
      (choice[1] != 0 && choice[1] != 2)) {
    return false;
  }
  // A proxy may pick 0 although 2 was offered; the credentials are then not sent.
  if (choice[1] == 2 && !SOCKS5Authenticate()) return false;

  Bytes request{5, 1, 0};
  if (dns_) {
    // The name goes behind a single length byte, so this test must come before the cast below.
    // localhost:443 becomes 5, 1, 0, 3, 9, "localhost", 1, 187.
    if (host_.size() > kMaxFieldLength) {
      logger.Error("SOCKS5: host name longer than %zu bytes.", kMaxFieldLength);
      return false;
    }
    request.push_back(3);
    request.push_back(static_cast<uint8_t>(host_.size()));
    // GCC 12 at -O3 takes the vector's size for the one its list gave it and
    // warns (-Wstringop-overflow) on an insert after the pushes: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    request.insert(request.end(), host_.begin(), host_.end());
#pragma GCC diagnostic pop
  } else {
    auto resolved = ResolveTarget();
    if (!resolved) return false;
    if (resolved->ai_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(resolved->ai_addr);
      request.push_back(4);
      request.insert(request.end(), address->sin6_addr.s6_addr, address->sin6_addr.s6_addr + 16);
    } else {
      const auto* address = reinterpret_cast<const sockaddr_in*>(resolved->ai_addr);
      const auto* octets = reinterpret_cast<const uint8_t*>(&address->sin_addr.s_addr);
      request.push_back(1);
      request.insert(request.end(), octets, octets + 4);
    }
  }
  AppendPort(request, TargetPort());

  uint8_t reply[4] = {};
  const bool sent = Send(request);
  const size_t received = sent ? Receive(reply, sizeof(reply)) : 0;
  // The fourth byte tells how much more follows, so the reply is read in two parts. The order of
  // the tests matters: the bound address is read only once the code says success, and the tunnel
  // is usable only after that read.
  if (sent && received == sizeof(reply) && reply[0] == 5 && reply[1] == 0 && SOCKS5ConsumeBoundAddress(reply[3])) {
    logger.Debug("Connected via SOCKS5 proxy to '%s'.", endpoint_.c_str());
    return true;
  }
  // Indexed by the reply code. Entry 0 also serves replies too short to hold a code, codes above
  // 9, and a success whose bound address did not arrive.
  static const char* const kMessages[] = {
      "SOCKS5: General Failure or Failed to connect destination server.",
      "SOCKS5: general SOCKS server failure.",
      "SOCKS5: connection not allowed by ruleset.",
      "SOCKS5: Network unreachable.",
      "SOCKS5: Host unreachable.",
      "SOCKS5: Connection refused.",
      "SOCKS: TTL expired.",
      "SOCKS5: Command not supported.",
      "SOCKS5: Address type not supported.",
      "SOCKS5: to X'FF' unassigned.",
  };
  const uint8_t code = received >= 2 ? reply[1] : 0;
  logger.Error("%s", kMessages[code <= 9 ? code : 0]);
  return false;
}

// Sends a CONNECT request and judges the reply by its text. With dns_ off, the name is replaced by
// the first resolved address in numeric form.
bool Proxy::InitHTTP() {
  TARVO_LOGGER(logger);
  std::string target_host = host_;
  if (!dns_) {
    auto resolved = ResolveTarget();
    if (!resolved) return false;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = resolved->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(resolved->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(resolved->ai_addr)->sin_addr);
    inet_ntop(resolved->ai_family, address, text, sizeof(text));
    target_host = text;
  }
  // An IPv6 address is bracketed, or its colons would run into the port's.
  if (target_host.find(':') != std::string::npos) target_host = "[" + target_host + "]";
  std::string request = "CONNECT " + target_host + ":" + port_ + " HTTP/1.0\r\n";
  if (auth_enabled_) {
    const std::string credentials = user_ + ":" + passwd_;
    std::string encoded;
    Core::Tools::Base64Encode(Core::Tools::Bytes(credentials.begin(), credentials.end()), encoded);
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  request += "\r\n";
  std::string reply;
  // The results of both calls are left aside because the check below covers them: without a full
  // exchange, `reply` does not end in a blank line.
  DeadlineIO::SendAll(socket_, request.data(), request.size(), deadline_ms_);
  DeadlineIO::RecvUntil(socket_, "\r\n\r\n", kMaxHttpReplyHeader, deadline_ms_, reply);
  const size_t blank = reply.find(' ');
  // The status code follows the first space: in "HTTP/1.0 200 OK" that is at 8, and 9 to 11 hold
  // "200". The ending is checked too, so headers cut off by the limit or the deadline fail even
  // with a 200. The size test keeps the subtraction from wrapping.
  if (blank != std::string::npos && reply.compare(blank + 1, 3, "200") == 0 && reply.size() >= 4 &&
      reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) {
    logger.Debug("Connected via HTTP proxy to '%s'.", endpoint_.c_str());
    return true;
  }
  logger.Error("Unable to connect via http proxy.");
  return false;
}

}  // namespace

// The type is compared exactly, case included. Any other text, "none" among them, returns false
// before a byte is sent.
bool ProxyHandshake(int socket, const Json::Value& settings, const Json::Value& auth, bool auth_enabled,
                    const std::string& host, const std::string& port, uint64_t deadline_ms) {
  Proxy proxy(socket, settings, auth, auth_enabled, host, port, deadline_ms);
  const std::string type = ProxyStore::TextOf(settings["type"]);
  if (type == "socks4") return proxy.InitSOCKS4();
  if (type == "socks5") return proxy.InitSOCKS5();
  if (type == "http") return proxy.InitHTTP();
  return false;
}

}  // namespace tarvo::Net
