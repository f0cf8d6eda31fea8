#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Net/testing/LoopbackPair.h"

namespace tarvo::PeerLink::Testing {

// A relay on loopback speaking the relay exchange: it answers each of the
// first two connections with `status` (the first gets master 0, the TLS
// server role, the second master 1) and then carries the bytes between them.
class TestRelay {
 public:
  explicit TestRelay(uint16_t status = 0);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  // The node ids the requests named, in order of arrival.
  std::vector<int64_t> RequestedNodes();

 private:
  void Run();

  const uint16_t status_;
  Net::Testing::LoopbackListener listener_;
  std::mutex lock_;
  std::vector<int64_t> requested_;
  std::vector<int> sockets_;
  std::thread worker_;
};

}  // namespace tarvo::PeerLink::Testing
