#pragma once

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
  void NotifyRequiredSoftwareUpgrade() override;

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
  void OnKeepdevReconnectAgain() override;
};

// Knows no nodes.
class IdleNodesManager : public Session::NodesManager {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
  bool SetOfflineMode(std::vector<std::string>& changed) override;
  std::vector<std::string> GetAccountNodeIds() override;
};

// Has no chats.
class IdleChatManager : public Session::ChatManager {
 public:
  bool Launch(Delegate* delegate) override;
  void Terminate() override;
};

// `parts` with every empty factory replaced by the matching stand-in.
Session::Parts WithIdleDefaults(Session::Parts parts);

}  // namespace tarvo::SessionParts
