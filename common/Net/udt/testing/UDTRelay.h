#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "common/Net/udt/testing/UDTPeers.h"

namespace tarvo::Net::Testing {

// A UDP relay on loopback between a Master and a Slave, so that a test can
// lose chosen datagrams of the Slave. The Master is given master_facing()
// as its peer and the Slave slave_facing(); the relay passes every other
// datagram on unchanged. The addresses keep the roles: master_facing() is
// below any Master on 127.0.0.3 or above, slave_facing() above a Slave on
// 127.0.0.1.
class UDTRelay {
 public:
  UDTRelay(const UDTEndpoint& master, const UDTEndpoint& slave);
  // Stops relaying.
  ~UDTRelay();
  UDTRelay(const UDTRelay&) = delete;
  UDTRelay& operator=(const UDTRelay&) = delete;

  bool ok() const { return to_master_.handle() >= 0 && to_slave_.handle() >= 0 && thread_.joinable(); }
  const UDTEndpoint& master_facing() const { return to_master_.endpoint(); }
  const UDTEndpoint& slave_facing() const { return to_slave_.endpoint(); }

  // Loses the next `count` data packets from the Slave that carry exactly
  // `payload` bytes of the stream.
  void LoseSlaveData(size_t payload, int count);
  int lost() const { return lost_; }

 private:
  void Run();
  // Passes one datagram waiting on `from` to `to`, unless it is to be lost.
  void Pass(const LoopbackUdp& from, const LoopbackUdp& to, const UDTEndpoint& destination, bool from_slave);

  const UDTEndpoint master_;
  const UDTEndpoint slave_;
  LoopbackUdp to_master_{"127.0.0.2"};
  LoopbackUdp to_slave_{"127.0.0.4"};
  std::atomic<size_t> lose_payload_{0};
  std::atomic<int> lose_count_{0};
  std::atomic<int> lost_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarvo::Net::Testing
