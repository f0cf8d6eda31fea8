#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tools/account-server/AccountServer.h"

namespace tarvo::AccountServer {

// The UDP probe: a node sends 8 bytes starting 08 E1 and learns the address
// and port its datagram came from, as 08 E1, the port (u16 LE) and the IPv4
// address (network order). One thread of its own; IPv4 only, as the answer.
class UdpProbe {
 public:
  // Each datagram answered or dropped becomes an event {"type": "probe",
  // "from", "answered"}, handed to `on_event` on the probe's thread.
  explicit UdpProbe(std::function<void(Json::Value event)> on_event);
  ~UdpProbe();
  UdpProbe(const UdpProbe&) = delete;
  UdpProbe& operator=(const UdpProbe&) = delete;

  // Binds `host`:`port` (0 picks one); false with `error`.
  bool Start(const std::string& host, int port, std::string& error);
  // Joins the thread. Any number of times.
  void Stop();
  void SetMode(AccountServer::ProbeMode mode) { mode_ = mode; }
  int port() const { return port_; }

 private:
  void Run();

  std::function<void(Json::Value event)> on_event_;
  std::atomic<AccountServer::ProbeMode> mode_{AccountServer::ProbeMode::kAnswer};
  std::atomic<bool> stopping_{false};
  std::atomic<int> port_{0};
  int socket_ = -1;
  std::thread thread_;
};

}  // namespace tarvo::AccountServer
