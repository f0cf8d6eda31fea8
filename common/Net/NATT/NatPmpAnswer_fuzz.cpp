// A gateway's NAT-PMP answers as the port mapper reads them: libnatpmp's
// reader behind GetNATPMPResponse, fed over loopback by a socket standing in
// for the gateway. Bit 0 of the first byte chooses the request waited on (a
// public address or a TCP mapping); the rest is a row of datagrams, each a
// length byte and that many bytes (the last one cut where the input ends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/Net/NATT/NatPmpAnswer.h"

namespace {

using tarvo::Net::NATT::NatPmpHandle;

// Time enough to read datagrams already queued on loopback; an input whose
// datagrams leave the reader waiting costs no more than this.
constexpr int kWaitMs = 2;
constexpr size_t kMaxDatagrams = 12;

struct Loopback {
  int gateway = -1;
  sockaddr_in node{};
  NatPmpHandle natpmp;

  Loopback() {
    gateway = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The library's socket, with its gateway address (loopback), is pointed
    // at the stand-in's free port instead of the NAT-PMP port.
    if (gateway < 0 || bind(gateway, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(gateway, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        initnatpmp(&natpmp.handle, 1, htonl(INADDR_LOOPBACK)) != 0 ||
        connect(natpmp.handle.s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::abort();
    }
    length = sizeof(node);
    if (getsockname(natpmp.handle.s, reinterpret_cast<sockaddr*>(&node), &length) != 0) std::abort();
  }

  static void Drain(int socket) {
    uint8_t buffer[64];
    while (recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loopback loopback;
  if (size == 0) return 0;
  const bool mapping = (data[0] & 1) != 0;
  NatPmpHandle& natpmp = loopback.natpmp;
  // The request, as the port mapper sends it; it goes to the stand-in.
  const int sent = mapping ? sendnewportmappingrequest(&natpmp.handle, NATPMP_PROTOCOL_TCP, 7000, 0, 3600)
                           : sendpublicaddressrequest(&natpmp.handle);
  if (sent < 0) std::abort();
  size_t offset = 1;
  for (size_t count = 0; offset < size && count < kMaxDatagrams; ++count) {
    const size_t length = std::min<size_t>(data[offset], size - offset - 1);
    sendto(loopback.gateway, data + offset + 1, length, 0, reinterpret_cast<const sockaddr*>(&loopback.node),
           sizeof(loopback.node));
    offset += 1 + length;
  }
  natpmpresp_t response{};
  int error = 0;
  tarvo::Net::NATT::GetNATPMPResponse(
      &natpmp, mapping ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_PUBLICADDRESS, &response, kWaitMs, error);
  Loopback::Drain(natpmp.handle.s);
  Loopback::Drain(loopback.gateway);
  return 0;
}
