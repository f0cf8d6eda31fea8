#include "common/Session/IdleParts.h"

#include <utility>

#include "common/Net/Transport.h"

namespace tarvo::SessionParts {

bool IdleControl::Launch(Delegate* delegate) {
  if (launched_ || !delegate) return false;
  launched_ = true;
  return true;
}
void IdleControl::Terminate() { launched_ = false; }
bool IdleControl::Add(std::shared_ptr<JSON::Connection>) { return false; }
bool IdleControl::HasClients() { return false; }
void IdleControl::NotifyServiceStatus() {}
void IdleControl::NotifyNodeInfo() {}
void IdleControl::NotifyListDevs(const std::string&) {}
void IdleControl::NotifyBanners(const Json::Value&) {}
void IdleControl::NotifyRequiredSoftwareUpgrade() {}
void IdleControl::NotifyChatStatus(const std::string&, const std::string&) {}
void IdleControl::NotifyChatMessage(const std::string&, const Json::Value&) {}
void IdleControl::NotifyChatMessageStatus(const std::string&, const std::string&, const Json::Value&) {}

bool IdleDeviceConnector::Launch(Delegate*, uint16_t& port) {
  port = 0;
  return true;
}
void IdleDeviceConnector::Terminate() {}
void IdleDeviceConnector::SetSSLContext(SSL::ContextPtr) {}
void IdleDeviceConnector::CancelAll() {}

bool IdleDeviceConnections::Launch(Delegate*) { return true; }
void IdleDeviceConnections::Terminate() {}
void IdleDeviceConnections::CancelIncomplete() {}
std::vector<std::string> IdleDeviceConnections::GetConnections() { return {}; }
std::vector<std::string> IdleDeviceConnections::FindConnectionsByDevice(const std::string&, const std::string&) {
  return {};
}
void IdleDeviceConnections::OnKeepdevReconnectAgain() {}

bool IdleNodesManager::Launch(Delegate*) { return true; }
void IdleNodesManager::Terminate() {}
bool IdleNodesManager::SetOfflineMode(std::vector<std::string>& changed) {
  changed.clear();
  return false;
}
std::vector<std::string> IdleNodesManager::GetAccountNodeIds() { return {}; }
void IdleNodesManager::Reset() {}
void IdleNodesManager::UpdateNode(const std::string&, const std::string&, const Json::Value&) {}
void IdleNodesManager::ProcessNetworkInterfaces(const std::string&, const Json::Value&) {}
void IdleNodesManager::UpdateInvites(const Json::Value&) {}
void IdleNodesManager::UpdateConnections(const Json::Value&) {}
bool IdleNodesManager::GetNodeInfo(const std::string&, Json::Value&) { return false; }

Json::Value IdleNodesManager::MergeInviteField(const std::string& invite_id, const Json::Value& record,
                                               const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto stored = invites_.find(invite_id);
  if (record.isObject() && record.isMember(key)) {
    if (stored == invites_.end()) {
      invites_[invite_id] = record;
    } else {
      stored->second[key] = record[key];
    }
    return record[key];
  }
  return stored == invites_.end() ? Json::Value() : stored->second[key];
}

void IdleNodesManager::SetAccountEmail(const std::string& account_id, const std::string& email) {
  std::lock_guard<std::mutex> hold(lock_);
  account_emails_[account_id] = email;
}

std::string IdleNodesManager::GetAccountEmail(const std::string& account_id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = account_emails_.find(account_id);
  return found == account_emails_.end() ? "" : found->second;
}

bool IdleChatManager::Launch(Delegate*) { return true; }
void IdleChatManager::Terminate() {}
bool IdleChatManager::Gui_OpenChat(const std::string&) { return false; }
bool IdleChatManager::Gui_SendMsg(const std::string&, const std::string&, const std::string&) { return false; }
bool IdleChatManager::Gui_AckMsg(const std::string&, const std::string&, const std::string&) { return false; }
bool IdleChatManager::Gui_GetChatHistory(const std::string&, std::string&, Json::Value&) { return false; }
void IdleChatManager::Node_StatusChanged(const std::string&, const std::string&) {}
// Nobody reads the channel: it is closed at once.
bool IdleChatManager::Channel_HasEstablished(const std::string&, std::shared_ptr<IO::Transport> transport) {
  if (transport) transport->Terminate();
  return false;
}

namespace {

template <typename Part, typename Idle>
void FillEmpty(std::function<std::shared_ptr<Part>()>& factory) {
  if (!factory) factory = [] { return std::make_shared<Idle>(); };
}

}  // namespace

Session::Parts WithIdleDefaults(Session::Parts parts) {
  FillEmpty<Session::Control, IdleControl>(parts.control);
  FillEmpty<Session::DeviceConnector, IdleDeviceConnector>(parts.device_connector);
  FillEmpty<Session::DeviceConnections, IdleDeviceConnections>(parts.device_connections);
  FillEmpty<Session::NodesManager, IdleNodesManager>(parts.nodes_manager);
  FillEmpty<Session::ChatManager, IdleChatManager>(parts.chat_manager);
  if (!parts.usb_driver_check) parts.usb_driver_check = [] { return false; };
  if (!parts.com_driver_check) parts.com_driver_check = [] { return false; };
  if (!parts.require_software_upgrade) parts.require_software_upgrade = [] {};
  return parts;
}

}  // namespace tarvo::SessionParts
