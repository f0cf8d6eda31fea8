/*
 * Forwards what the session's parts ask to the member that can answer it, so that the parts need
 * not hold each other. Device questions combine the owner registry with the live device
 * connections.
 */
#include "common/Core/Settings/User.h"
#include "common/Session/DeviceOwners.h"
#include "common/Session/SessionImpl.h"

// What the session's own parts ask of it through their delegates.
namespace tarvo {

bool SessionImpl::NodeReportNow() { return IsActivated(); }

// Needs just a link to the master, so it already holds before activation, when NodeReportNow still
// says no.
bool SessionImpl::NodeReportLater() { return MasterConnection() != nullptr; }

void SessionImpl::NodeReportDifference(const Json::Value& node) { reports_->SendNodeDifference(node); }

void SessionImpl::AccountsListOwnAccount() { reconnect_->LaunchAutoReconnect(); }

// With node 17 here, an owner of node 99 gives true; no owner, or one of node 17, gives false.
bool SessionImpl::DevicesServedElsewhere(const std::string& device_id) {
  const std::shared_ptr<SessionImpl> owner = DeviceOwners::GetDeviceOwner(device_id);
  return owner && owner->GetNodeId() != GetNodeId();
}

bool SessionImpl::DevicesServedHere(const std::string& device_id) {
  return !subsystems_.device_connections->FindConnectionsByDevice(GetNodeId(), device_id).empty();
}

int SessionImpl::DevicesProtocol() { return protocol_; }

void SessionImpl::DevicesAddClientMembers(const std::string& device_id, Json::Value& entry) {
  requests_->AddDeviceMembers(device_id, entry);
}

void SessionImpl::DevicesListChanged() { subsystems_.control->NotifyListDevs(GetNodeId()); }

bool SessionImpl::AddressesTerminating() { return terminating_; }

void SessionImpl::ConnectionEventsEndedOffline() { SwitchToOfflineMode(); }

bool SessionImpl::CommandsClaimDevice(const std::string& device_id) {
  return DeviceOwners::SetDeviceOwner(device_id, shared_from_this());
}

}  // namespace tarvo
