#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Net/SSLContext.h"

namespace tarvo::Net::Testing {

// A TLS server on 127.0.0.1 (anonymous suite) that writes back whatever each
// client sends until the client closes.
class TLSEchoServer {
 public:
  TLSEchoServer();
  ~TLSEchoServer();
  TLSEchoServer(const TLSEchoServer&) = delete;
  TLSEchoServer& operator=(const TLSEchoServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void AcceptLoop();
  void Echo(int socket);

  SSL::ContextPtr context_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarvo::Net::Testing
