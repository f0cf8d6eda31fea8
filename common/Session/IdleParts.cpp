/*
 * Parts that let a session run with no device, node, chat or network work behind them.
 * WithIdleDefaults is the way in: it fills the empty factories of a Session::Parts, and the
 * session later calls those to make its parts. Queries answer with false, zero or empty values.
 * State exists in two places only: IdleControl remembers whether it is launched, and
 * IdleNodesManager keeps account e-mails and invitation fields in two maps under one lock, so that
 * what a session stores there can be read back.
 */
#include "common/Session/IdleParts.h"

#include <utility>

#include "common/Net/Transport.h"

namespace tarvo::SessionParts {

// Fails on a null delegate, and on a second call with no Terminate in between. The delegate is
// checked but not kept.
bool IdleControl::Launch(Delegate* delegate) {
  if (launched_ || !delegate) return false;
  launched_ = true;
  return true;
}
// Clears the flag so that a later Launch can succeed again; without a launch before it, the call
// changes nothing.
void IdleControl::Terminate() { launched_ = false; }
// The refused connection is neither stored nor closed; the call only lets go of its own reference.
bool IdleControl::Add(std::shared_ptr<JSON::Connection>) { return false; }
bool IdleControl::HasClients() { return false; }

// Reports success with port 0, overwriting what the caller had there, so start-up goes on although
// nothing listens. Unlike IdleControl, it accepts a null delegate.
bool IdleDeviceConnector::Launch(Delegate*, uint16_t& port) {
  port = 0;
  return true;
}
void IdleDeviceConnector::Terminate() {}
void IdleDeviceConnector::SetSSLContext(SSL::ContextPtr) {}
void IdleDeviceConnector::CancelAll() {}
bool IdleDeviceConnector::RegisterChannel(const std::string&, const Json::Value&) { return false; }
bool IdleDeviceConnector::RegisterConnection(const std::string&, const Json::Value&) { return false; }
bool IdleDeviceConnector::ConnectWithTCP(const std::string&, const Json::Value&, const std::string&) { return false; }
bool IdleDeviceConnector::PrepareUDP2(const std::string&, const Net::NATT::IPv4&, bool) { return false; }
bool IdleDeviceConnector::ConnectWithUDP(const std::string&, const Net::NATT::IPv4&, uint16_t) { return false; }
bool IdleDeviceConnector::GetPhase(const std::string&, std::string&) { return false; }
bool IdleDeviceConnector::Cancel(const std::string&) { return false; }
bool IdleDeviceConnector::UseChannel(const Json::Value&) { return false; }

// The weak pointer is not locked, so a delegate that has already expired is accepted too.
bool IdleDeviceConnections::Launch(std::weak_ptr<Delegate>) { return true; }
void IdleDeviceConnections::Terminate() {}
void IdleDeviceConnections::CancelIncomplete() {}
std::vector<std::string> IdleDeviceConnections::GetConnections() { return {}; }
std::vector<std::string> IdleDeviceConnections::FindConnectionsByDevice(const std::string&, const std::string&) {
  return {};
}
bool IdleDeviceConnections::Close(const std::string&) { return false; }
// Answers kNotRegistered for every connection, as there is none here to start; the device is not
// touched.
int IdleDeviceConnections::StartDeviceServer(const std::string&, const std::string&, std::shared_ptr<BaseDevice>, int,
                                             const Json::Value&) {
  return kNotRegistered;
}
int IdleDeviceConnections::StartDeviceClient(const std::string&, const std::string&, int, const Json::Value&) {
  return kNotRegistered;
}
bool IdleDeviceConnections::DisableKeepdev(const std::string&) { return false; }
bool IdleDeviceConnections::IsConnectionReconnecting(const std::string&) { return false; }
bool IdleDeviceConnections::FindClientConnection(const std::string&, const std::string&, std::string& connection_id) {
  // Emptied so that a caller reusing the string cannot take an older id for a match.
  connection_id.clear();
  return false;
}
// Leaves info as it was passed in, unlike FindClientConnection, which clears its output.
bool IdleDeviceConnections::GetConnectionInfo(const std::string&, Json::Value&) { return false; }
Json::Value IdleDeviceConnections::GetMasterInfo(const std::string&) { return Json::Value(); }
std::vector<std::string> IdleDeviceConnections::GetConnectionIds() { return {}; }
bool IdleDeviceConnections::IsConnectionOpen(const std::string&) { return false; }
bool IdleDeviceConnections::IsKeepingDevice(const std::string&) { return false; }
bool IdleDeviceConnections::GetConnectionStats(const std::string&, Json::Value&) { return false; }
bool IdleDeviceConnections::SetCompression(const std::string&, const std::string&) { return false; }
bool IdleDeviceConnections::SetComportName(const std::string&, const std::string&, const std::string&) {
  return false;
}
std::map<std::string, Json::Value> IdleDeviceConnections::GetConnectedDevices(const std::string&) { return {}; }
// Keeps nothing: a connection handed over is refused.
bool IdleDeviceConnections::Add(const std::string&, const Json::Value&, std::shared_ptr<IO::Transport>) {
  return false;
}
// Does not terminate the refused transport; IdleChatManager::Channel_HasEstablished, by contrast,
// does.
bool IdleDeviceConnections::SetIoTransport(const std::string&, std::shared_ptr<IO::Transport>, const std::string&) {
  return false;
}
bool IdleDeviceConnections::SetMasterInfo(const std::string&, const Json::Value&) { return false; }
bool IdleDeviceConnections::SetDeviceInfo(const std::string&, const Json::Value&) { return false; }
std::string IdleDeviceConnections::GetConnectionPeer(const std::string&) { return {}; }

bool IdleNodesManager::Launch(Delegate*) { return true; }
void IdleNodesManager::Terminate() {}
bool IdleNodesManager::SetOfflineMode(std::vector<std::string>& changed) {
  // Emptied first, so a caller that loops over the list finds no ids left from an earlier use.
  changed.clear();
  return false;
}
std::vector<std::string> IdleNodesManager::GetAccountNodeIds() { return {}; }
void IdleNodesManager::Reset() {}
void IdleNodesManager::UpdateNode(const std::string&, const std::string&, const Json::Value&) {}
void IdleNodesManager::ProcessNetworkInterfaces(const std::string&, const Json::Value&) {}
// Does not fill invites_: MergeInviteField is the only writer of that map.
void IdleNodesManager::UpdateInvites(const Json::Value&) {}
void IdleNodesManager::UpdateConnections(const Json::Value&) {}
bool IdleNodesManager::GetNodeInfo(const std::string&, Json::Value&) { return false; }

// Stores and returns the field when record has it, and otherwise returns the remembered one.
// Example: a first call with {"a":1,"b":2} and key "a" stores both fields and returns 1. A second
// with {"a":5,"b":9} and key "a" returns 5 but leaves "b" at 2. A third with an empty record and
// key "b" returns 2.
Json::Value IdleNodesManager::MergeInviteField(const std::string& invite_id, const Json::Value& record,
                                               const std::string& key) {
  // Held from the lookup to the return, so two threads cannot both treat the same invitation as
  // new.
  std::lock_guard<std::mutex> hold(lock_);
  const auto stored = invites_.find(invite_id);
  // The isObject test must come first: jsoncpp's isMember is an error on values such as strings
  // and arrays.
  if (record.isObject() && record.isMember(key)) {
    if (stored == invites_.end()) {
      // Only objects reach this point, so every stored value is an object and can be indexed by
      // key.
      invites_[invite_id] = record;
    } else {
      stored->second[key] = record[key];
    }
    return record[key];
  }
  // This operator[] adds a null member when the key is missing, so even a read can change the map
  // and needs the lock.
  return stored == invites_.end() ? Json::Value() : stored->second[key];
}

void IdleNodesManager::SetAccountEmail(const std::string& account_id, const std::string& email) {
  std::lock_guard<std::mutex> hold(lock_);
  account_emails_[account_id] = email;
}

std::string IdleNodesManager::GetAccountEmail(const std::string& account_id) {
  std::lock_guard<std::mutex> hold(lock_);
  // Uses find instead of operator[], so asking for an unknown account adds no entry.
  const auto found = account_emails_.find(account_id);
  return found == account_emails_.end() ? "" : found->second;
}

bool IdleNodesManager::GetDeviceInfo(const std::string&, const std::string&, Json::Value&) { return false; }
bool IdleNodesManager::GetConnectionInfo(const std::string&, const std::string&, Json::Value&) { return false; }
int IdleNodesManager::GetIdleTimeoutForDevice(const std::string&, const std::string&) { return 0; }
// An empty array, not null, so callers can loop over it as usual.
Json::Value IdleNodesManager::GetNodeTCPAddresses(const std::string&) { return Json::Value(Json::arrayValue); }
bool IdleNodesManager::GetInviteInfo(const std::string&, const std::string&, Json::Value&) { return false; }
std::vector<std::string> IdleNodesManager::GetConnectionIds() { return {}; }
std::string IdleNodesManager::GetNodeStatus(const std::string&) { return {}; }
bool IdleNodesManager::IsOwnAccountNode(const std::string&) { return false; }
bool IdleNodesManager::IsNodeVisible(const std::string&) { return false; }
void IdleNodesManager::UpdateConnectionReconnectState(const std::string&) {}
bool IdleNodesManager::GetConnectionDevice(const std::string&, std::string&, std::string&) { return false; }

bool IdleChatManager::Launch(std::weak_ptr<Delegate>) { return true; }
void IdleChatManager::Terminate() {}
bool IdleChatManager::Gui_OpenChat(const std::string&) { return false; }
bool IdleChatManager::Gui_SendMsg(const std::string&, const std::string&, const std::string&) { return false; }
bool IdleChatManager::Gui_AckMsg(const std::string&, const std::string&, const std::string&) { return false; }
bool IdleChatManager::Gui_GetChatHistory(const std::string&, std::string&, Json::Value&) { return false; }
// Nobody reads the channel: it is closed at once.
bool IdleChatManager::Channel_HasEstablished(const std::string&, std::shared_ptr<IO::Transport> transport) {
  // A null transport is tolerated and gives the same false.
  if (transport) transport->Terminate();
  return false;
}

// Every caller gets id 0 and the callback is dropped uncalled. The ids cannot tell clients apart,
// which does no harm as RemoveInterfacesClient ignores them.
int IdleLocalNetwork::AddInterfacesClient(Net::Info::Callback) { return 0; }
void IdleLocalNetwork::RemoveInterfacesClient(int) {}
int IdleLocalNetwork::AddPortMapperClient(uint16_t, const std::string&, Net::NATT::PortMapper::Callback) { return 0; }
void IdleLocalNetwork::RemovePortMapperClient(int) {}
Session::LocalNetwork::AddressState IdleLocalNetwork::GetAddressState(const Net::NATT::IPv4&) { return {}; }
void IdleLocalNetwork::AddGateway(const Net::NATT::IPv4&, const Net::NATT::IPv4&) {}

namespace {

// Part is the interface the factory returns, Idle the class it builds. A factory already set is
// left alone. Each call of the new one makes a separate object, so sessions built from the same
// Parts do not share e-mails or invitations.
template <typename Part, typename Idle>
void FillEmpty(std::function<std::shared_ptr<Part>()>& factory) {
  if (!factory) factory = [] { return std::make_shared<Idle>(); };
}

}  // namespace

// Works on its own copy, so a caller that passes an lvalue must use the returned value: its own
// Parts stays unfilled.
Session::Parts WithIdleDefaults(Session::Parts parts) {
  FillEmpty<Session::Control, IdleControl>(parts.control);
  FillEmpty<Session::DeviceConnector, IdleDeviceConnector>(parts.device_connector);
  FillEmpty<Session::DeviceConnections, IdleDeviceConnections>(parts.device_connections);
  FillEmpty<Session::NodesManager, IdleNodesManager>(parts.nodes_manager);
  FillEmpty<Session::ChatManager, IdleChatManager>(parts.chat_manager);
  FillEmpty<Session::LocalNetwork, IdleLocalNetwork>(parts.local_network);
  // Calling an empty std::function throws, so these three get a body as well. Both driver checks
  // then answer false, and the upgrade request does nothing.
  if (!parts.usb_driver_check) parts.usb_driver_check = [] { return false; };
  if (!parts.com_driver_check) parts.com_driver_check = [] { return false; };
  if (!parts.require_software_upgrade) parts.require_software_upgrade = [] {};
  return parts;
}

}  // namespace tarvo::SessionParts
