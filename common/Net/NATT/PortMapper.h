#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/Core/Clock.h"
#include "common/Net/NATT/NATTTools.h"

// Keeps each client's listening TCP port forwarded on every managed gateway
// (UPnP or NAT-PMP), renews the forwardings before their leases end, and
// tells each client its external endpoints with a JSON record of its
// mappings, which the client keeps and hands back at its next registration.
// The clients are the sessions; one worker thread ("natt:mapper") does the
// gateway work.
namespace tarvo::Net::NATT {

using ExternalEndpoint = std::pair<IPv4, uint16_t>;

class PortMapper {
 public:
  // Runs on the worker with the mapper's locks held: it must not call into
  // the mapper. Gets the client's distinct external endpoints (never empty)
  // and its mappings as compact JSON.
  using Callback = std::function<void(const std::set<ExternalEndpoint>& endpoints, const std::string& mappings)>;

  // `clock` gives the wall-clock time of the leases and the worker's sleep,
  // so that tests can drive time.
  static std::unique_ptr<PortMapper> Create(std::shared_ptr<Core::Clock> clock);
  // Stops the worker (it finishes the gateway exchange in progress).
  virtual ~PortMapper() = default;

  // Registers a client for its local `port` with the mappings text it kept
  // ("[]" when none); returns its id (the first is 1). Any thread.
  virtual int AddClient(uint16_t port, const std::string& saved_mappings, Callback callback) = 0;
  // 0 does nothing; the gateways' forwardings of the client are left to
  // expire. Any thread; no callback of the client starts after it returns
  // unless the worker is inside one.
  virtual void RemoveClient(int id) = 0;
  // Probes a gateway the first time it is named (blocking the caller) and
  // keeps it for the life of the mapper.
  virtual void AddGateway(const IPv4& local_ip, const IPv4& gateway_ip) = 0;
  // Starts the worker when it is not running and has a client and a managed
  // gateway.
  virtual void LaunchWorker() = 0;
};

// The process-wide mapper the sessions use.
int AddPortMapperClient(uint16_t port, const std::string& saved_mappings, PortMapper::Callback callback);
void RemovePortMapperClient(int id);
void AddGateway(const IPv4& local_ip, const IPv4& gateway_ip);
void LaunchWorker();

}  // namespace tarvo::Net::NATT
