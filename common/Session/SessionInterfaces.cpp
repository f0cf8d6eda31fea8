#include <algorithm>
#include <iterator>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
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
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(port);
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

void SessionImpl::RegisterForInterfaces() {
  // The session outlives the registration: termination removes it, and no
  // call starts after that. What the callback queues is cancelled by the
  // same termination.
  net_info_client_ =
      local_network_->AddInterfacesClient([this](const Interfaces& interfaces) { OnNetInfoUpdated(interfaces); });
}

void SessionImpl::UnregisterFromNetwork() {
  if (net_info_client_ != 0) {
    local_network_->RemoveInterfacesClient(net_info_client_);
    net_info_client_ = 0;
  }
  if (port_mapper_client_ != 0) {
    local_network_->RemovePortMapperClient(port_mapper_client_);
    port_mapper_client_ = 0;
  }
}

void SessionImpl::OnNetInfoUpdated(const Interfaces& interfaces) {
  TARVO_LOGGER(logger);
  logger.Info("Session '%s' got updated list of Interfaces.", user_->GetEmail().c_str());
  // The inventory's first call comes while the session is being made, before
  // any reference to it exists; the session's own loop is what keeps these
  // steps safe: it is terminated, dropping what is queued, before the
  // session's members go.
  work_loop_->Post([this, interfaces] { ApplyInterfaces(interfaces); });
  for (const Interface& record : interfaces) {
    const bool allow_external = Core::Config::GetDword(kAllowExternalMappings, 0) != 0;
    bool supplied = false;
    for (const Net::Info::Address& address : record.addresses) {
      if (address.is_unspecified() || !address.is_v4()) continue;
      const IPv4 local = address.to_v4();
      const Session::LocalNetwork::AddressState state = local_network_->GetAddressState(local);
      if (!supplied && state.natt_possible) {
        work_loop_->Post([this, local] { UpdateLocalUDPAddress(local); });
        supplied = true;
      }
      if (!allow_external) break;
      if (!state.external_ip.is_unspecified()) {
        Interface external;
        external.addresses.insert(state.external_ip);
        work_loop_->Post([this, external] { AddExternalInterface(external); });
      }
    }
    if (!record.gateway.is_unspecified() && record.gateway_mac != Net::Info::kNoMAC) {
      local_network_->AddGateway(record.ipv4, record.gateway);
    }
  }
}

void SessionImpl::ApplyInterfaces(const Interfaces& interfaces) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  const Interfaces added = Minus(interfaces, interfaces_);
  const Interfaces removed = Minus(interfaces_, interfaces);
  interfaces_ = interfaces;
  if (added.empty() && removed.empty()) {
    logger.Info("List of Interfaces is not changed.");
    return;
  }
  logger.Info("List of Interfaces is updated. We'll notify Master.");
  if (ShouldReport(pending_interface_report_)) SendInterfacesDiff(added, removed, std::nullopt);
}

void SessionImpl::AddExternalInterface(const Interface& external) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  interfaces_.insert(external);
  if (ShouldReport(pending_interface_report_)) SendInterfacesDiff({external}, {}, std::nullopt);
}

void SessionImpl::UpdateLocalUDPAddress(const IPv4& address) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  {
    std::lock_guard<std::mutex> hold(udp_address_lock_);
    if (address == local_udp_address_) return;
    local_udp_address_ = address;
  }
  logger.Info("Local interface '%s' will be used to traverse NAT with UDP. We'll notify Master.",
              address.to_string().c_str());
  if (IsActivated()) SendInterfacesDiff({}, {}, !address.is_unspecified());
}

IPv4 SessionImpl::GetLocalUDPAddress() {
  std::lock_guard<std::mutex> hold(udp_address_lock_);
  return local_udp_address_;
}

Json::Value SessionImpl::MakeIflistInfo(const Interfaces& added, const Interfaces& removed,
                                        std::optional<bool> natt) {
  TARVO_LOGGER(logger);
  const uint16_t port = user_->GetP2PPort();
  if (port == 0) {
    logger.Error("We are not listening for any P2P port, so we won't send 'info_network_interface' to Master");
    return Json::Value(Json::objectValue);
  }
  Json::Value record(Json::objectValue);
  Json::Value& addresses = record["addr"] = Json::Value(Json::objectValue);
  // An address that an added interface still holds stays: an interface
  // that gains or loses one address comes back as removed and added whole.
  MarkAddresses(removed, port, false, addresses);
  MarkAddresses(added, port, true, addresses);
  if (natt) record["udp"] = *natt;
  return record;
}

void SessionImpl::SendInterfacesDiff(const Interfaces& added, const Interfaces& removed, std::optional<bool> natt) {
  TARVO_LOGGER(logger);
  Json::Value record = MakeIflistInfo(added, removed, natt);
  logger.Info("Sending interfaces diff to Master (%d interfaces; UDP NAT-T is %s)", static_cast<int>(record.size()),
              !natt ? "unspecified" : *natt ? "compatible" : "incompatible");
  if (record.isMember("addr") && record["addr"].empty()) record.removeMember("addr");
  SendNodeDifference(record);
}

bool SessionImpl::ShouldReport(bool& pending) {
  if (IsActivated()) return true;
  if (MasterConnection()) {
    std::lock_guard<std::mutex> hold(state_lock_);
    pending = true;
  }
  return false;
}

}  // namespace tarvo
