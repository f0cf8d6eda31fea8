#include "common/Core/Logging.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Session/SessionImpl.h"

// The session's side of the events of its parts: the node table's changes
// of connections and invitations, and the timer that keeps the desktop
// clients' view of the connections' statistics current.
namespace tarvo {

void SessionImpl::NodesManagerGotInvite(const std::string& invite_id) {
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (!link) return;
  Json::Value request(Json::objectValue);
  request["cmd"] = "invite_accept";
  request["invid"] = invite_id;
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

void SessionImpl::NodesManagerUpdatedConnection(const std::string& connection_id, const std::string& server_node_id,
                                                const std::string& device_id, const std::string& status,
                                                bool restore) {
  if (status == "deleted" && !device_connector_->Cancel(connection_id)) device_connections_->Close(connection_id);
  control_->NotifyConnectionStatus(connection_id, server_node_id, device_id, status, restore);
  control_->NotifyListDevs(server_node_id);
}

void SessionImpl::NodesManagerDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) {
  DisableAutoReconnect(device_id, node_id);
}

bool SessionImpl::NodesManagerAsksConnectionOpen(const std::string& connection_id) {
  return device_connections_->IsConnectionOpen(connection_id);
}

void SessionImpl::OnDeviceConnectionsStatsTimer() {
  TARVO_LOGGER(logger);
  if (!IsActivated()) return;
  if (control_->HasClients()) {
    const std::vector<std::string> connections = device_connections_->GetConnections();
    if (!connections.empty()) logger.Debug("Sending 'connection_status' to all Control clients by timer");
    for (const std::string& connection_id : connections) {
      Json::Value info(Json::objectValue);
      if (!device_connections_->GetConnectionInfo(connection_id, info)) continue;
      control_->NotifyConnectionStatus(connection_id, JSON::MemberText(info, "nid_server"),
                                       JSON::MemberText(info, "devid"), "", false);
    }
  }
  auto self = shared_from_this();
  work_loop_->PostDelayed(parts_.timings.connection_stats_ms, [self] { self->OnDeviceConnectionsStatsTimer(); });
}

}  // namespace tarvo
