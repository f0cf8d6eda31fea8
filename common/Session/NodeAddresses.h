#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/Net/NATT/NetInfo.h"
#include "common/Net/NATT/PortMapper.h"
#include "common/Session/LocalNetwork.h"
#include "common/Session/NodeReports.h"

namespace tarvo {
namespace Settings {
class User;
}

namespace SessionParts {

// The session's part that knows where peers can reach this node: the local
// interfaces from the inventory (with the external addresses it may add), the
// port mappings of the gateways, and the address through which UDP traverses
// NAT. It reports each change to the account server as a difference of the
// node record, or remembers it while sign-in is under way.
// Unless a method says otherwise it runs on the session loop.
class NodeAddresses : public std::enable_shared_from_this<NodeAddresses> {
 public:
  using MappedEndpoints = std::set<Net::NATT::ExternalEndpoint>;

  // Implemented by the session; any thread.
  class Delegate : public NodeReports {
   public:
    // The session is terminating: the port mapper is not waited for.
    virtual bool AddressesTerminating() = 0;
  };

  // `delegate` and `loop` outlive the part's registrations (Stop).
  NodeAddresses(std::shared_ptr<Settings::User> user, std::shared_ptr<Session::LocalNetwork> network,
                std::shared_ptr<Core::WorkLoop> loop, Delegate& delegate);
  NodeAddresses(const NodeAddresses&) = delete;
  NodeAddresses& operator=(const NodeAddresses&) = delete;

  // Registers with the inventory; the first list may come before it returns.
  // Any thread.
  void WatchInterfaces();
  // Registers with the port mapper for `port`, starting from the mappings
  // the user record kept. Any thread.
  void WatchMappings(uint16_t port);
  // Removes both registrations; no callback starts after it. Any thread.
  void Stop();

  // 0.0.0.0 while unknown. Any thread.
  Net::NATT::IPv4 GetLocalUDPAddress();
  // The address through which UDP traverses NAT; reported when it changes.
  void UpdateLocalUDPAddress(const Net::NATT::IPv4& address);

  // Sign-in starts, or the session signs out: what was remembered is
  // dropped. Any thread.
  void ClearPending();
  // At sign-in: the whole list of each kind that changed while signing in.
  void SendPending();
  // The login's node record: `addresses` gets the interfaces' addresses
  // (null without a peer port) and the mapped ones, `udp` the NAT verdict
  // (null without a peer port).
  void AddToNodeRecord(Json::Value& addresses, Json::Value& udp);

 private:
  // Called by the inventory on its thread with every local interface: queues
  // the interface step, probes the addresses' NAT verdicts, and names the
  // gateways to the port mapper.
  void OnNetInfoUpdated(const Net::Info::Interfaces& interfaces);
  // The interface step: keeps `interfaces` and reports what changed.
  void ApplyInterfaces(const Net::Info::Interfaces& interfaces);
  // Adds an external address of a local interface as an interface of its own.
  void AddExternalInterface(const Net::Info::Interface& external);
  // The interface record: "addr" keys of `added` true, of `removed` false,
  // with the peer port; "udp" when `natt` is given. Empty without a port.
  Json::Value MakeIflistInfo(const Net::Info::Interfaces& added, const Net::Info::Interfaces& removed,
                             std::optional<bool> natt);
  void SendInterfacesDiff(const Net::Info::Interfaces& added, const Net::Info::Interfaces& removed,
                          std::optional<bool> natt);
  // Called by the port mapper on its thread; waits for the mapping step and
  // answers whether it ran.
  bool OnMappingsUpdated(const MappedEndpoints& endpoints, const std::string& mappings);
  // The mapping step: saves the mapper's record and reports what changed.
  void ApplyMappings(const MappedEndpoints& endpoints, const std::string& mappings);
  Json::Value MakeMappingsInfo(const MappedEndpoints& added, const MappedEndpoints& removed);
  void SendMappingsDiff(const MappedEndpoints& added, const MappedEndpoints& removed);
  std::weak_ptr<NodeAddresses> Weak() { return weak_from_this(); }

  const std::shared_ptr<Settings::User> user_;
  const std::shared_ptr<Session::LocalNetwork> network_;
  const std::shared_ptr<Core::WorkLoop> loop_;
  Delegate& delegate_;

  // Set and cleared by the thread that constructs and terminates the session.
  int net_info_client_ = 0;
  int port_mapper_client_ = 0;

  // Session loop only.
  Net::Info::Interfaces interfaces_;
  MappedEndpoints mapped_endpoints_;

  std::mutex udp_address_lock_;  // guards local_udp_address_
  Net::NATT::IPv4 local_udp_address_ = Net::NATT::IPv4::any();

  PendingReport pending_interfaces_;
  PendingReport pending_mappings_;
};

}  // namespace SessionParts
}  // namespace tarvo
