#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Net/udt/testing/UDTPeers.h"

namespace tarvo::Net::Testing {

// The library's packet header: four 32-bit words; the top bit of the first
// is clear on data packets, whose stream bytes follow the header.
inline constexpr size_t kUDTHeaderBytes = 16;
bool IsUDTData(const std::vector<uint8_t>& datagram);

// A UDP relay between a Master and a Slave, standing where a party on the
// path would: it sees every datagram, and a test may change, lose or add
// datagrams. The Master is given master_facing() as its peer and the Slave
// slave_facing(); the relay passes every datagram on as the tampering left
// it. The addresses keep the roles: master_facing() must be below the
// Master's address, slave_facing() above the Slave's.
class UDTRelay {
 public:
  enum class Way { kToSlave, kToMaster };
  // Sees each datagram before it goes on, on the relay's thread: it may
  // change the bytes, and false loses the datagram.
  using Tamper = std::function<bool(Way way, std::vector<uint8_t>& datagram)>;

  // On loopback: master_facing() on 127.0.0.2, below any Master on
  // 127.0.0.3 or above, slave_facing() on 127.0.0.4, above a Slave on
  // 127.0.0.1.
  UDTRelay(const UDTEndpoint& master, const UDTEndpoint& slave);
  // The two sockets on the addresses given (dotted quads), for ends that are
  // elsewhere: behind the gateways of network namespaces, say, with the
  // relay made inside the namespace between them.
  UDTRelay(const UDTEndpoint& master, const UDTEndpoint& slave, const char* master_facing_address,
           const char* slave_facing_address);
  // Stops relaying.
  ~UDTRelay();
  UDTRelay(const UDTRelay&) = delete;
  UDTRelay& operator=(const UDTRelay&) = delete;

  bool ok() const { return to_master_.handle() >= 0 && to_slave_.handle() >= 0 && thread_.joinable(); }
  const UDTEndpoint& master_facing() const { return to_master_.endpoint(); }
  const UDTEndpoint& slave_facing() const { return to_slave_.endpoint(); }

  // Any thread; replaces the one before.
  void SetTamper(Tamper tamper);
  // Sends `datagram` as it is to the end `way` leads to, from the socket
  // facing that end. Any thread, the tampering's too.
  void Send(Way way, const std::vector<uint8_t>& datagram);

 private:
  void Run();
  // Passes one datagram waiting on `from` on, as the tampering leaves it.
  void Pass(const LoopbackUdp& from, Way way);

  const UDTEndpoint master_;
  const UDTEndpoint slave_;
  LoopbackUdp to_master_;
  LoopbackUdp to_slave_;
  std::mutex tamper_lock_;  // guards tamper_
  Tamper tamper_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarvo::Net::Testing
