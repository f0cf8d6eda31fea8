/*
 * Keeps the node's reachable addresses and the address used for UDP NAT traversal, and reports
 * their changes to the account server. The inventory calls OnNetInfoUpdated on its own thread; the
 * blocking probes stay there, while the results are posted to the session loop, where interfaces_
 * is compared and changed. While a report cannot go out, an interface change is only noted, and
 * SendPending later sends the list as it then stands. AddToNodeRecord builds the full record for
 * the login from the same state. Stop ends both registrations, whose callbacks hold weak pointers.
 */
#include "common/Session/NodeAddresses.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"

namespace tarvo::SessionParts {
namespace {

using Net::Info::Interface;
using Net::Info::Interfaces;
using Net::NATT::IPv4;

// Lets an interface give, besides its NAT-traversal address, the external
// address of each of its IPv4 addresses as an address of this node.
constexpr char kAllowExternalMappings[] = "allow_external_mappings";

// What `from` holds and `without` does not, by the interfaces' order.
Interfaces Minus(const Interfaces& from, const Interfaces& without) {
  Interfaces result;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::inserter(result, result.end()));
  return result;
}

// "a.b.c.d:port", or "[v6]:port".
std::string AddressKey(const Net::Info::Address& address, uint16_t port) {
  const bool v6 = address.is_v6();
  std::string key = v6 ? "[" : "";
  key += address.to_string();
  if (v6) key += ']';
  return key.append(":").append(std::to_string(port));
}

void MarkAddresses(const Interfaces& interfaces, uint16_t port, bool value, Json::Value& addresses) {
  for (const Interface& record : interfaces) {
    for (const Net::Info::Address& address : record.addresses) {
      if (address.is_unspecified()) continue;
      addresses[AddressKey(address, port)] = value;
    }
  }
}

}  // namespace

NodeAddresses::NodeAddresses(std::shared_ptr<Settings::User> user, std::shared_ptr<Session::LocalNetwork> network,
                             std::shared_ptr<Core::WorkLoop> loop, Delegate& delegate)
    : user_(std::move(user)), network_(std::move(network)), loop_(std::move(loop)), delegate_(delegate) {}

// Needs the object to be owned by a shared_ptr already: weak_from_this gives an empty pointer
// otherwise, and each callback would do nothing.
void NodeAddresses::WatchInterfaces() {
  // Termination removes the registration, and no call starts after that.
  net_info_client_ = network_->AddInterfacesClient([weak = Weak()](const Interfaces& interfaces) {
    if (const auto self = weak.lock()) self->OnNetInfoUpdated(interfaces);
  });
}

void NodeAddresses::Stop() {
  if (net_info_client_ != 0) {
    network_->RemoveInterfacesClient(net_info_client_);
    net_info_client_ = 0;
  }
  if (port_mapper_client_ != 0) {
    network_->RemovePortMapperClient(port_mapper_client_);
    port_mapper_client_ = 0;
  }
}

// The new list is queued before any probing, so it need not wait for GetAddressState, and ahead of
// the external addresses, which ApplyInterfaces would otherwise wipe out when it replaces
// interfaces_.
void NodeAddresses::OnNetInfoUpdated(const Interfaces& interfaces) {
  TARVO_LOGGER(logger);
  logger.Info("Session '%s' got updated list of Interfaces.", user_->GetEmail().c_str());
  // What is queued here is dropped with the session loop's queue when the
  // session terminates, before the session (the delegate) goes.
  loop_->Post([weak = Weak(), interfaces] {
    if (const auto self = weak.lock()) self->ApplyInterfaces(interfaces);
  });
  for (const Interface& record : interfaces) {
    const bool allow_external = Core::Config::GetDword(kAllowExternalMappings, 0) != 0;
    bool supplied = false;
    for (const Net::Info::Address& address : record.addresses) {
      if (address.is_unspecified() || !address.is_v4()) continue;
      const IPv4 local = address.to_v4();
      const Session::LocalNetwork::AddressState state = network_->GetAddressState(local);
      // At most one address per interface is offered for UDP traversal, the first one the probe
      // accepts.
      if (!supplied && state.natt_possible) {
        loop_->Post([weak = Weak(), local] {
          if (const auto self = weak.lock()) self->UpdateLocalUDPAddress(local);
        });
        supplied = true;
      }
      // Without the setting only the first usable IPv4 address of an interface is probed: of two
      // addresses, the second is looked at only when external addresses are allowed.
      if (!allow_external) break;
      if (!state.external_ip.is_unspecified()) {
        Interface external;
        external.addresses.insert(state.external_ip);
        loop_->Post([weak = Weak(), external] {
          if (const auto self = weak.lock()) self->AddExternalInterface(external);
        });
      }
    }
    if (!record.gateway.is_unspecified() && record.gateway_mac != Net::Info::kNoMAC) {
      network_->AddGateway(record.ipv4, record.gateway);
    }
  }
}

void NodeAddresses::ApplyInterfaces(const Interfaces& interfaces) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  // Both differences are taken before interfaces_ is replaced, and it is replaced even if the
  // report is put off, since SendPending reads it.
  const Interfaces added = Minus(interfaces, interfaces_);
  const Interfaces removed = Minus(interfaces_, interfaces);
  interfaces_ = interfaces;
  if (added.empty() && removed.empty()) {
    logger.Info("List of Interfaces is not changed.");
    return;
  }
  logger.Info("List of Interfaces is updated. We'll notify Master.");
  if (pending_interfaces_.SendNowOrRemember(delegate_)) SendInterfacesDiff(added, removed, std::nullopt);
}

void NodeAddresses::AddExternalInterface(const Interface& external) {
  TARVO_CHECK_ON_LOOP(loop_);
  interfaces_.insert(external);
  if (pending_interfaces_.SendNowOrRemember(delegate_)) SendInterfacesDiff({external}, {}, std::nullopt);
}

void NodeAddresses::UpdateLocalUDPAddress(const IPv4& address) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  {
    std::lock_guard<std::mutex> hold(udp_address_lock_);
    // An unchanged address ends here, so repeated inventory updates do not repeat the report. The
    // lock is released before the delegate is called.
    if (address == local_udp_address_) return;
    local_udp_address_ = address;
  }
  logger.Info("Local interface '%s' will be used to traverse NAT with UDP. We'll notify Master.",
              address.to_string().c_str());
  // The two empty lists make a record of the verdict alone: once SendInterfacesDiff drops the
  // empty "addr", only "udp" is left.
  if (delegate_.NodeReportNow()) SendInterfacesDiff({}, {}, !address.is_unspecified());
}

IPv4 NodeAddresses::GetLocalUDPAddress() {
  std::lock_guard<std::mutex> hold(udp_address_lock_);
  return local_udp_address_;
}

Json::Value NodeAddresses::MakeIflistInfo(const Interfaces& added, const Interfaces& removed,
                                        std::optional<bool> natt) {
  TARVO_LOGGER(logger);
  const uint16_t port = user_->GetP2PPort();
  // Without a peer port no address key can be formed; the verdict is then left out too and the
  // caller gets an empty object.
  if (port == 0) {
    logger.Error("We are not listening for any P2P port, so we won't send 'info_network_interface' to Master");
    return Json::Value(Json::objectValue);
  }
  Json::Value record(Json::objectValue);
  Json::Value& addresses = record["addr"] = Json::Value(Json::objectValue);
  // An address that an added interface still holds stays: an interface
  // that gains or loses one address comes back as removed and added whole.
  MarkAddresses(removed, port, false, addresses);
  // An interface that held A and gains B is in both lists: A is first marked false, then A and B
  // true, so the record withdraws neither.
  MarkAddresses(added, port, true, addresses);
  if (natt) record["udp"] = *natt;
  return record;
}

void NodeAddresses::SendInterfacesDiff(const Interfaces& added, const Interfaces& removed, std::optional<bool> natt) {
  TARVO_LOGGER(logger);
  Json::Value record = MakeIflistInfo(added, removed, natt);
  logger.Info("Sending interfaces diff to Master (%d interfaces; UDP NAT-T is %s)", static_cast<int>(record.size()),
              !natt ? "unspecified" : *natt ? "compatible" : "incompatible");
  // isMember comes first because operator[] on a missing member would add it as null, and the
  // record made without a port must stay empty.
  if (record.isMember("addr") && record["addr"].empty()) record.removeMember("addr");
  delegate_.NodeReportDifference(record);
}

void NodeAddresses::ClearPending() {
  pending_interfaces_.Clear();
  pending_mappings_.Clear();
}

void NodeAddresses::SendPending() {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  if (pending_interfaces_.Take()) {
    logger.Info("Fixing network interfaces list");
    // Several changes noted during sign-in end in one report of the current list, with no verdict
    // in it.
    SendInterfacesDiff(interfaces_, {}, std::nullopt);
  }
  if (pending_mappings_.Take()) {
    logger.Info("Fixing mappings list");
    SendMappingsDiff(mapped_endpoints_, {});
  }
}

void NodeAddresses::AddToNodeRecord(Json::Value& addresses, Json::Value& udp) {
  TARVO_CHECK_ON_LOOP(loop_);
  // With a peer port the verdict is always given, false while the UDP address is 0.0.0.0.
  const Json::Value iface = MakeIflistInfo(interfaces_, {}, !GetLocalUDPAddress().is_unspecified());
  // Without a peer port the interface record is empty: the node then has no
  // addresses (null) unless mapped or configured ones exist, and no verdict.
  // With one, an interface record without addresses still offers its empty
  // object.
  addresses = iface.get("addr", Json::Value());
  const Json::Value maps = MakeMappingsInfo(mapped_endpoints_, {});
  // On a null `addresses` the first mapped key turns it into an object, so a node without a peer
  // port but with one mapping still offers that one endpoint.
  for (const std::string& key : maps["addr"].getMemberNames()) addresses[key] = maps["addr"][key];
  udp = iface.get("udp", Json::Value());
}

}  // namespace tarvo::SessionParts
