/*
 * Answers small UDP datagrams with the IPv4 address and port the socket saw them come from. Start
 * binds the socket and then launches the thread, which loops in Run through poll, check, reply and
 * event callback until Stop raises the flag. The mode is atomic, so it can change while the thread
 * runs. Stop joins the thread before it closes the socket, so Run can use the descriptor without a
 * lock.
 */
#include "tools/account-server/UdpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"

namespace tarvo::AccountServer {
namespace {

constexpr size_t kRequestSize = 8;
constexpr uint8_t kMagic[2] = {0x08, 0xE1};
// How often the thread looks whether it should stop.
constexpr int kPollMs = 200;
// A port the node cannot have used, for the "remap_port" switch.
constexpr uint16_t kRemapOffset = 1000;

}  // namespace

UdpProbe::UdpProbe(std::function<void(Json::Value event)> on_event) : on_event_(std::move(on_event)) {}

UdpProbe::~UdpProbe() { Stop(); }

bool UdpProbe::Start(const std::string& host, int port, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // inet_pton takes numeric IPv4 text, so a host name such as "localhost" fails here like a failed
  // bind.
  if (socket_ < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot bind the UDP probe to " + host + ":" + std::to_string(port);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    return false;
  }
  // With port 0 the system chose the port in bind, so the real one is read back for port().
  socklen_t length = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UdpProbe::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  port_ = 0;
}

void UdpProbe::Run() {
  Core::Tools::SetThreadName("udp-probe");
  while (!stopping_) {
    pollfd readable{socket_, POLLIN, 0};
    // A timeout and a poll error both lead back to the flag test, so an idle thread notices Stop
    // within about 200 ms.
    if (::poll(&readable, 1, kPollMs) <= 0) continue;
    // Larger than a request, so a 9-byte datagram is seen as 9 bytes and refused, not cut to 8.
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t count =
        ::recvfrom(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (count != static_cast<ssize_t>(kRequestSize) || std::memcmp(request, kMagic, sizeof kMagic) != 0 ||
        from.sin_family != AF_INET) {
      continue;
    }
    // Read once, so that the event and the answer agree if the mode is switched meanwhile.
    const AccountServer::ProbeMode mode = mode_;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    Json::Value event;
    event["type"] = "probe";
    event["from"] = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
    event["answered"] = mode != AccountServer::ProbeMode::kDrop;
    if (mode != AccountServer::ProbeMode::kDrop) {
      uint16_t port = ntohs(from.sin_port);
      // The sum wraps at 16 bits: 65000 becomes 464.
      if (mode == AccountServer::ProbeMode::kRemapPort) port = static_cast<uint16_t>(port + kRemapOffset);
      // Low byte first: port 5002 (0x138A) goes out as 8A 13.
      uint8_t answer[8] = {kMagic[0], kMagic[1], static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)};
      std::memcpy(answer + 4, &from.sin_addr.s_addr, 4);
      ::sendto(socket_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
    if (on_event_) on_event_(event);
  }
}

}  // namespace tarvo::AccountServer
