#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/Core/Semaphore.h"
#include "common/Net/connect/TCPConnector.h"

namespace tarvo::Net {

struct ConnectTimeouts {
  // The watchdog of each TCP connect.
  uint64_t connect_ms = 30000;
  // The whole proxy handshake after the proxy accepted the connection.
  uint64_t handshake_ms = 30000;
};

class TCPConnectorImpl : public TCPConnector, public std::enable_shared_from_this<TCPConnectorImpl> {
 public:
  using Timeouts = ConnectTimeouts;

  explicit TCPConnectorImpl(int proxy_mode, Timeouts timeouts = {});
  ~TCPConnectorImpl() override;

  bool Connect(Endpoints endpoints, Completion completion) override;
  bool ConnectTo(const std::string& host, const std::string& port, Completion completion) override;
  void Terminate() override;

 private:
  static void ThreadEntry(std::shared_ptr<TCPConnectorImpl> self, Core::Semaphore* started, Endpoints endpoints,
                          Completion completion);
  void Worker(Endpoints endpoints, const Completion& completion);
  // A connected socket, or Tools::kNoSocket with the run time's error
  // number in last_error_.
  int DoConnect(const std::string& host, const std::string& port, std::string& local_port);
  bool InitProxy(int socket, const std::string& host, const std::string& port);

  std::thread worker_;
  std::atomic<bool> connect_called_{false};
  const int proxy_mode_;
  const Timeouts timeouts_;
  Json::Value proxy_settings_;
  Json::Value proxy_auth_;
  bool m_proxy_enabled = false;
  bool auth_enabled_ = false;
  int last_error_ = 0;
};

}  // namespace tarvo::Net
