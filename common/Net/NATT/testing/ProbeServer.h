#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/Net/NATT/NATTTools.h"

namespace tarvo::Net::NATT::Testing {

// A UDP probe server like the account server's: answers every 8-byte
// request with the source port and address it saw. A test can make it lie
// about the port or answer with the wrong length. Its thread and socket live
// in the network namespace of the thread that starts it.
class ProbeServer {
 public:
  struct Options {
    IPv4 address = IPv4::loopback();
    uint16_t port = 0;             // 0: any free port
    int answer_length = 8;         // bytes sent back
    uint16_t port_offset = 0;      // added to the observed port in the answer
    bool answer_from_other_port = false;  // a stranger's answer, not the server's
    int first_answered = 1;        // requests before this one (counted from 1) stay unanswered
  };

  explicit ProbeServer(const Options& options);
  ~ProbeServer();
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  bool ok() const { return socket_ >= 0; }
  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  int requests() const { return requests_.load(); }
  // The last 8-byte request as received.
  std::array<uint8_t, 8> last_request();

 private:
  void Serve();

  Options options_;
  int socket_ = -1;
  int other_socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex lock_;  // guards last_request_
  std::array<uint8_t, 8> last_request_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarvo::Net::NATT::Testing
