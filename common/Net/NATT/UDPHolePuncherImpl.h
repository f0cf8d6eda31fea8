#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/Net/NATT/UDPHolePuncher.h"

namespace tarvo::Net::NATT {

// The setting naming the decoy address that the first datagram of every
// attempt goes to, so that the NAT opens its mapping before the peer's
// datagram arrives. It need not answer.
inline constexpr const char* kDecoyAddressValue = "natt_decoy_ip";
inline constexpr const char* kDefaultDecoyAddress = "192.0.2.1";
inline constexpr uint16_t kDecoyPort = 30000;

class UDPHolePuncherImpl : public UDPHolePuncher, public std::enable_shared_from_this<UDPHolePuncherImpl> {
 public:
  UDPHolePuncherImpl(const IPv4& local_ip, uint16_t port);
  ~UDPHolePuncherImpl() override;

  bool Probe();

  bool Bind(IPv4& external_ip, uint16_t& port) override;
  void Launch(const std::string& host, const std::string& port, Completion completion) override;
  void Shutdown() override;
  void Join() override;

 private:
  void Worker(std::string host, std::string port, Completion completion);
  bool PunchUDPHole(int socket, const std::string& host, const std::string& port, int delta);
  // Sleeps unless Shutdown comes first; false when it did.
  bool WaitUnlessStopped(int milliseconds);
  bool Stopping();
  // Takes the socket out of the puncher (kNoSocket when there was none).
  int TakeSocket();
  // The same, but kNoSocket once a Shutdown has begun (the socket stays).
  int TakeSocketUnlessStopping();

  const IPv4 local_ip_;
  IPv4 external_ip_ = IPv4::any();
  uint16_t port_;
  // Guards socket_ and stopping_: Shutdown wakes a read by shutting the
  // socket down, and must never do so after the worker closed it.
  std::mutex lock_;
  std::condition_variable stop_signal_;
  int socket_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tarvo::Net::NATT
