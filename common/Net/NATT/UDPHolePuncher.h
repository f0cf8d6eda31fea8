#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Net/NATT/NATTTools.h"

namespace tarvo::Net::NATT {

// Opens a UDP path through both NATs between this node and a peer: a socket
// bound on a local address whose NAT keeps ports, then 4-byte datagrams to
// the peer's external endpoint until one comes back from exactly there. One
// puncher per channel attempt, created by the device connector; the punched
// socket is handed over for the UDP-based transport.
//
// The owner's thread calls Bind, Launch, Shutdown and drops the puncher; the
// worker thread of a run ("udp:ph:[host]:port") calls the completion.
class UDPHolePuncher {
 public:
  // Called exactly once per Launch, on the worker thread, with the punched
  // socket (now the callee's) or Net::Tools::kNoSocket, and the name
  // "[host]:port". It must not wait for Join of the same puncher.
  using Completion = std::function<void(int socket, const std::string& name)>;

  // Probes the probe server from `local_ip`; empty unless it answered and the
  // NAT kept the port. `port` 0 means a random port.
  static std::shared_ptr<UDPHolePuncher> Create(const IPv4& local_ip, uint16_t port);

  virtual ~UDPHolePuncher() = default;
  UDPHolePuncher() = default;
  UDPHolePuncher(const UDPHolePuncher&) = delete;
  UDPHolePuncher& operator=(const UDPHolePuncher&) = delete;

  // Binds a fresh socket (500 ms time-outs) and gives the endpoint the peer
  // must send to: the probed external address and the bound port. False
  // (outputs 0.0.0.0 and 0) when no socket could be made.
  virtual bool Bind(IPv4& external_ip, uint16_t& port) = 0;
  // Starts a run of three attempts to `host`:`port` and returns once its
  // worker runs. Once per Bind.
  virtual void Launch(const std::string& host, const std::string& port, Completion completion) = 0;
  // Ends a running punch at once (its completion reports failure), waits for
  // the worker and closes the socket unless it was handed over.
  virtual void Shutdown() = 0;
  // Waits for the worker unless called on it.
  virtual void Join() = 0;
};

}  // namespace tarvo::Net::NATT
