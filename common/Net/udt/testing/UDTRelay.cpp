#include "common/Net/udt/testing/UDTRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

namespace tarvo::Net::Testing {
namespace {

// The library's packet header: four 32-bit words; the top bit of the first
// is clear on data packets.
constexpr size_t kHeaderSize = 16;
constexpr uint8_t kControlBit = 0x80;
constexpr int kPollMs = 20;
// Far beyond any test's run: the relay never outlives a stuck test by much.
constexpr auto kLongestRun = std::chrono::minutes(5);

sockaddr_in ToAddress(const UDTEndpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = htons(endpoint.port);
  return address;
}

}  // namespace

UDTRelay::UDTRelay(const UDTEndpoint& master, const UDTEndpoint& slave) : master_(master), slave_(slave) {
  if (to_master_.handle() >= 0 && to_slave_.handle() >= 0) thread_ = std::thread([this] { Run(); });
}

UDTRelay::~UDTRelay() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void UDTRelay::LoseSlaveData(size_t payload, int count) {
  lose_payload_ = payload;
  lose_count_ = count;
}

void UDTRelay::Run() {
  const auto end = std::chrono::steady_clock::now() + kLongestRun;
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    pollfd waits[2] = {{to_master_.handle(), POLLIN, 0}, {to_slave_.handle(), POLLIN, 0}};
    if (::poll(waits, 2, kPollMs) <= 0) continue;
    if (waits[0].revents & POLLIN) Pass(to_master_, to_slave_, slave_, false);
    if (waits[1].revents & POLLIN) Pass(to_slave_, to_master_, master_, true);
  }
}

void UDTRelay::Pass(const LoopbackUdp& from, const LoopbackUdp& to, const UDTEndpoint& destination,
                    bool from_slave) {
  uint8_t datagram[2048];
  const ssize_t size = ::recv(from.handle(), datagram, sizeof(datagram), MSG_DONTWAIT);
  if (size < static_cast<ssize_t>(kHeaderSize)) return;
  const bool data = (datagram[0] & kControlBit) == 0;
  if (from_slave && data && static_cast<size_t>(size) == kHeaderSize + lose_payload_ && lose_count_ > 0) {
    --lose_count_;
    ++lost_;
    return;
  }
  const sockaddr_in address = ToAddress(destination);
  ::sendto(to.handle(), datagram, static_cast<size_t>(size), 0, reinterpret_cast<const sockaddr*>(&address),
           sizeof(address));
}

}  // namespace tarvo::Net::Testing
