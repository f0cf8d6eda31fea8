#pragma once

#include <map>
#include <mutex>

#include "common/Session/ChatManager.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"
#include "common/Session/NodesManager.h"

// Stand-ins for the parts of a session whose subsystems are not wired: they
// accept every call and do nothing, so a session runs (signs in, renews its
// identity, reports its status) without them. Session::Create uses them for
// the empty factories of Session::Parts.
namespace tarvo::SessionParts {

// Keeps no clients: Add refuses every connection.
class IdleControl : public Session::Control {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool Add(std::shared_ptr<JSON::Connection> client) override;
  bool HasClients() override;
  void NotifyServiceStatus() override;
  void NotifyNodeInfo() override;
  void NotifyListDevs(const std::string& node_id) override;
  void NotifyBanners(const Json::Value& banners) override;
  void NotifyRequiredSoftwareUpgrade() override;
  void NotifyChatStatus(const std::string& node_id, const std::string& status) override;
  void NotifyChatMessage(const std::string& node_id, const Json::Value& message) override;
  void NotifyChatMessageStatus(const std::string& node_id, const std::string& status,
                               const Json::Value& history) override;

 private:
  bool launched_ = false;
};

// Listens on no port.
class IdleDeviceConnector : public Session::DeviceConnector {
 public:
  bool Launch(Delegate* delegate, uint16_t& port) override;
  void Terminate() override;
  void SetSSLContext(SSL::ContextPtr context) override;
  void CancelAll() override;
};

// Holds no connections.
class IdleDeviceConnections : public Session::DeviceConnections {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  void CancelIncomplete() override;
  std::vector<std::string> GetConnections() override;
  std::vector<std::string> FindConnectionsByDevice(const std::string& server_node_id,
                                                   const std::string& device_id) override;
  void OnKeepdevReconnectAgain() override;
};

// Knows no nodes; keeps only what the session itself reads back: the
// account table and the invitations' fields.
class IdleNodesManager : public Session::NodesManager {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool SetOfflineMode(std::vector<std::string>& changed) override;
  std::vector<std::string> GetAccountNodeIds() override;
  void Reset() override;
  void UpdateNode(const std::string& node_id, const std::string& owner_email, const Json::Value& record) override;
  void ProcessNetworkInterfaces(const std::string& node_id, const Json::Value& record) override;
  Json::Value MergeInviteField(const std::string& invite_id, const Json::Value& record,
                               const std::string& key) override;
  void UpdateInvites(const Json::Value& account) override;
  void UpdateConnections(const Json::Value& account) override;
  void SetAccountEmail(const std::string& account_id, const std::string& email) override;
  std::string GetAccountEmail(const std::string& account_id) override;
  bool GetNodeInfo(const std::string& node_id, Json::Value& record) override;

 private:
  std::mutex lock_;
  std::map<std::string, std::string> account_emails_;
  std::map<std::string, Json::Value> invites_;
};

// Has no chats.
class IdleChatManager : public Session::ChatManager {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool Gui_OpenChat(const std::string& node_id) override;
  bool Gui_SendMsg(const std::string& node_id, const std::string& message_id, const std::string& text) override;
  bool Gui_AckMsg(const std::string& node_id, const std::string& message_id, const std::string& status) override;
  bool Gui_GetChatHistory(const std::string& node_id, std::string& status, Json::Value& history) override;
  void Node_StatusChanged(const std::string& node_id, const std::string& status) override;
  bool Channel_HasEstablished(const std::string& node_id, std::shared_ptr<IO::Transport> transport) override;
};

// `parts` with every empty factory replaced by the matching stand-in.
Session::Parts WithIdleDefaults(Session::Parts parts);

}  // namespace tarvo::SessionParts
