#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "common/Session/AutoReconnect.h"
#include "common/Session/ForwardsInfo.h"
#include "common/Session/MasterLink.h"
#include "common/Session/MasterReports.h"
#include "common/Session/NodesManager.h"
#include "common/Session/StatusFlags.h"
#include "common/Session/Subsystems.h"

namespace tarvo::SessionParts {

// The session's part that answers the node table's events, as the
// delegate of the nodes manager: changes of the account's nodes, their
// devices, connections and invitations reach the clients, the device
// connections and automatic reconnection. Called on the thread the manager
// takes its input on.
class NodeEvents : public ForwardsInfo<Session::NodesManager::Delegate> {
 public:
  // Implemented by the session; any thread.
  class Delegate : public Session::Info, public MasterLink {};

  // `reports`, `reconnect`, `flags` and `delegate` outlive the part.
  NodeEvents(const Subsystems& session, MasterReports& reports, AutoReconnect& reconnect,
             SessionStatus::StatusFlags& flags, Delegate& delegate);

  // An invitation from another account's node: accepted at once.
  void NodesManagerGotInvite(const std::string& invite_id) override;
  void NodesManagerUpdatedConnection(const std::string& connection_id, const std::string& server_node_id,
                                     const std::string& device_id, const std::string& status, bool restore) override;
  void NodesManagerDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) override;
  bool NodesManagerAsksConnectionOpen(const std::string& connection_id) override;
  void NodesManagerUpdatedNodeStatus(const std::string& node_id, const std::string& status) override;
  // A device of another node that comes back is reconnected when the user
  // asked for it.
  void NodesManagerUpdatedDeviceVisibility(const std::string& node_id, const std::string& device_id,
                                           bool appeared) override;
  void NodesManagerUpdatedNodeVisibility(const std::string& node_id, bool visible, bool batch) override;
  bool NodesManagerUpdatesMasterInfo(const std::string& connection_id, const Json::Value& record) override;
  bool NodesManagerAsksConnectionReconnecting(const std::string& connection_id) override;
  bool NodesManagerAsksConnectionKeepdev(const std::string& connection_id) override;
  void NodesManagerSetsConnectionInfo(const std::string& connection_id, const Json::Value& record) override;

 private:
  const Subsystems session_;
  MasterReports& reports_;
  AutoReconnect& reconnect_;
  SessionStatus::StatusFlags& flags_;
  Delegate& delegate_;

  // Node visibility collected for one "direct" report; empty between
  // reports. Session loop only.
  std::map<std::string, bool> node_visibility_;
};

}  // namespace tarvo::SessionParts
