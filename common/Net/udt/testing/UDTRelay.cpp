/*
 * Forwards UDP datagrams between two ends through two sockets, one facing each end, on a single
 * thread. Whatever arrives on one socket is offered to the current tamper function and, unless
 * that refuses it, sent out of the other. The destructor stops the thread before the sockets
 * close.
 */
#include "common/Net/udt/testing/UDTRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

namespace tarvo::Net::Testing {
namespace {

constexpr uint8_t kControlBit = 0x80;
// Also bounds how long an idle Run takes to notice stopping_, and so how long the destructor
// waits.
constexpr int kPollMs = 20;
// Far beyond any test's run: the relay never outlives a stuck test by much.
constexpr auto kLongestRun = std::chrono::minutes(5);
// Above the segment size of our transports.
constexpr size_t kLargestDatagram = 2048;

sockaddr_in ToAddress(const UDTEndpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = htons(endpoint.port);
  return address;
}

}  // namespace

bool IsUDTData(const std::vector<uint8_t>& datagram) {
  // A 16-byte datagram starting with 0x7F counts as data; one starting with 0x80, or of only 15
  // bytes, does not.
  return datagram.size() >= kUDTHeaderBytes && (datagram[0] & kControlBit) == 0;
}

UDTRelay::UDTRelay(const UDTEndpoint& master, const UDTEndpoint& slave)
    : UDTRelay(master, slave, "127.0.0.2", "127.0.0.4") {}

UDTRelay::UDTRelay(const UDTEndpoint& master, const UDTEndpoint& slave, const char* master_facing_address,
                   const char* slave_facing_address)
    : master_(master), slave_(slave), to_master_(master_facing_address), to_slave_(slave_facing_address) {
  // Started in the body, once all members are initialised, since Run uses them at once.
  if (to_master_.handle() >= 0 && to_slave_.handle() >= 0) thread_ = std::thread([this] { Run(); });
}

UDTRelay::~UDTRelay() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void UDTRelay::SetTamper(Tamper tamper) {
  std::lock_guard hold(tamper_lock_);
  tamper_ = std::move(tamper);
}

void UDTRelay::Send(Way way, const std::vector<uint8_t>& datagram) {
  const bool to_slave = way == Way::kToSlave;
  // Sending from the socket that faces the receiver makes the datagram come from the peer address
  // that end was given.
  const sockaddr_in address = ToAddress(to_slave ? slave_ : master_);
  ::sendto((to_slave ? to_slave_ : to_master_).handle(), datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

void UDTRelay::Run() {
  const auto end = std::chrono::steady_clock::now() + kLongestRun;
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    pollfd waits[2] = {{to_master_.handle(), POLLIN, 0}, {to_slave_.handle(), POLLIN, 0}};
    if (::poll(waits, 2, kPollMs) <= 0) continue;
    // What arrives on the socket facing the Master was sent by the Master, so it travels towards
    // the Slave.
    if (waits[0].revents & POLLIN) Pass(to_master_, Way::kToSlave);
    if (waits[1].revents & POLLIN) Pass(to_slave_, Way::kToMaster);
  }
}

void UDTRelay::Pass(const LoopbackUdp& from, Way way) {
  std::vector<uint8_t> datagram(kLargestDatagram);
  // MSG_DONTWAIT keeps the thread from blocking if the datagram poll announced is gone.
  const ssize_t size = ::recv(from.handle(), datagram.data(), datagram.size(), MSG_DONTWAIT);
  if (size < 0) return;
  datagram.resize(static_cast<size_t>(size));
  Tamper tamper;
  {
    std::lock_guard hold(tamper_lock_);
    // Copied so that the tampering runs without the lock and may itself call SetTamper.
    tamper = tamper_;
  }
  if (tamper && !tamper(way, datagram)) return;
  Send(way, datagram);
}

}  // namespace tarvo::Net::Testing
