/*
 * Turns the nodes manager's events into calls on the session's other parts. Questions and records
 * about one connection go straight to `session_.device_connections`, whose answer is returned
 * unchanged. Events about devices and nodes that come back lead to `reconnect_`: a single device
 * passes a chain of checks first, a whole node is handed over as it is. Work that ends later, the
 * answer to an invitation and the delayed retry, captures no pointer to this object.
 */
#include "common/Session/NodeEvents.h"

#include "common/Core/Logging.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Session/ChatManager.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"

namespace tarvo::SessionParts {

NodeEvents::NodeEvents(const Subsystems& session, MasterReports& reports, AutoReconnect& reconnect,
                       SessionStatus::StatusFlags& flags, Delegate& delegate)
    : ForwardsInfo(delegate),
      session_(session),
      reports_(reports),
      reconnect_(reconnect),
      flags_(flags),
      delegate_(delegate) {}

void NodeEvents::NodesManagerGotInvite(const std::string& invite_id) {
  // Without a link to the master the invitation stays unanswered: nothing here keeps the id for a
  // later try.
  std::shared_ptr<JSON::Connection> link = delegate_.MasterConnection();
  if (!link) return;
  Json::Value request(Json::objectValue);
  request["cmd"] = "invite_accept";
  request["invid"] = invite_id;
  // Both callbacks hold their own copy of the id and nothing of this object, since the answer can
  // arrive long after this call has returned.
  link->SendRequest(
      request,
      [invite_id](const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Info("Invite '%s' was automatically accepted", invite_id.c_str());
      },
      [invite_id](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Error("Invite '%s' failed to be accepted: %s", invite_id.c_str(), error.c_str());
      });
}

void NodeEvents::NodesManagerUpdatedConnection(const std::string& connection_id, const std::string& server_node_id,
                                               const std::string& device_id, const std::string& status, bool restore) {
  // The order matters: `Close` runs only when `Cancel` returns false, so a deleted connection that
  // the connector could cancel is not closed as well. Any other status touches neither.
  if (status == "deleted" && !session_.device_connector->Cancel(connection_id))
    session_.device_connections->Close(connection_id);
  // Sent for every status, and after the closing above.
  session_.control->NotifyConnectionStatus(connection_id, server_node_id, device_id, status, restore);
  session_.control->NotifyListDevs(server_node_id);
}

void NodeEvents::NodesManagerDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) {
  reconnect_.DisableAutoReconnect(device_id, node_id);
}

bool NodeEvents::NodesManagerAsksConnectionOpen(const std::string& connection_id) {
  return session_.device_connections->IsConnectionOpen(connection_id);
}

bool NodeEvents::NodesManagerAsksConnectionReconnecting(const std::string& connection_id) {
  return session_.device_connections->IsConnectionReconnecting(connection_id);
}

bool NodeEvents::NodesManagerAsksConnectionKeepdev(const std::string& connection_id) {
  return session_.device_connections->IsKeepingDevice(connection_id);
}

bool NodeEvents::NodesManagerUpdatesMasterInfo(const std::string& connection_id, const Json::Value& record) {
  return session_.device_connections->SetMasterInfo(connection_id, record);
}

void NodeEvents::NodesManagerSetsConnectionInfo(const std::string& connection_id, const Json::Value& record) {
  session_.device_connections->SetDeviceInfo(connection_id, record);
}

// The chat manager hears of every status; only "onl" goes on to the retry.
void NodeEvents::NodesManagerUpdatedNodeStatus(const std::string& node_id, const std::string& status) {
  session_.chat_manager->Node_StatusChanged(node_id, status);
  if (status != "onl") return;
  // The node is back: its connections that kept their device try again.
  const std::weak_ptr<Session::DeviceConnections> weak = session_.device_connections;
  // The task holds a weak pointer, so it does not keep the device connections alive through the
  // delay and does nothing if they are gone by then. The node's status is not looked at again.
  session_.loop->PostDelayed(session_.timings.keep_device_retry_ms, [weak, node_id] {
    if (const auto connections = weak.lock()) connections->OnKeepdevReconnectToNode(node_id);
  });
}

void NodeEvents::NodesManagerUpdatedDeviceVisibility(const std::string& node_id, const std::string& device_id,
                                                     bool appeared) {
  TARVO_LOGGER(logger);
  const bool local = node_id == GetNodeId();
  logger.Debug("%s device %s: '%s' at Node#%s", local ? "Local" : "Remote", appeared ? "Appeared" : "Disappeared",
               device_id.c_str(), node_id.c_str());
  // From here on each check that fails ends the event without a reconnect; the cheap ones come
  // first.
  if (local || !appeared || !reconnect_.IsLaunched()) return;
  Json::Value pending;
  if (!session_.user->GetPendingConnection(device_id, node_id, pending)) return;
  Json::Value device(Json::objectValue);
  if (!session_.nodes_manager->GetDeviceInfo(node_id, device_id, device) || JSON::MemberText(device, "st") != "onl")
    return;
  if (!session_.nodes_manager->IsOwnAccountNode(node_id)) {
    // Another account's device comes back only through an accepted
    // invitation: the first one, in the order of the ids.
    Json::Value invites(Json::objectValue);
    // The emptiness check must precede `front()` below. Ids are compared as text, so "10" comes
    // before "9".
    if (!session_.nodes_manager->GetInviteInfo(node_id, device_id, invites) || !invites.isObject() || invites.empty())
      return;
    const std::string first = invites.getMemberNames().front();
    if (JSON::MemberText(invites[first], "st") != "accepted") return;
  }
  logger.Info("Look like we should auto-reconnect device '%s' at Node#%s", device_id.c_str(), node_id.c_str());
  // All three must hold to defer: the node is not visible, the EXTERNAL_IP flag is not set and the
  // pending record's "redid" is empty. If the node is visible, for example, the reconnect is
  // scheduled whatever the other two say.
  const bool deferred = !session_.nodes_manager->IsNodeVisible(node_id) && !flags_.Get(SessionStatus::EXTERNAL_IP) &&
                        JSON::MemberText(pending, "redid").empty();
  if (deferred) {
    logger.Info("Auto-reconnect of device '%s' at Node#%s will be deferred.", device_id.c_str(), node_id.c_str());
    reconnect_.DeferAutoReconnect(device_id, node_id);
  } else {
    logger.Info("Auto-reconnect of device '%s' at Node#%s will be scheduled.", device_id.c_str(), node_id.c_str());
    reconnect_.DoAutoReconnect(device_id, node_id);
  }
}

void NodeEvents::NodesManagerUpdatedNodeVisibility(const std::string& node_id, bool visible, bool batch) {
  TARVO_LOGGER(logger);
  logger.Debug("Node#%s is %s", node_id.c_str(), visible ? "visible" : "unvisible");
  if (batch) {
    // The map is filled, reported and cleared within one call: "101" becoming visible reports just
    // {"101": true}. The report goes out before any reconnect starts.
    node_visibility_[node_id] = visible;
    reports_.SendInfoNodeVisible(node_visibility_);
    for (const auto& [visible_node, reached] : node_visibility_) {
      if (reached) reconnect_.ReconnectNodeDevices(visible_node);
    }
    node_visibility_.clear();
  } else if (visible) {
    reconnect_.ReconnectNodeDevices(node_id);
  }
  // Reached for a lost node too, which outside a batch has no other effect here.
  session_.control->NotifyListDevs(node_id);
}

}  // namespace tarvo::SessionParts
