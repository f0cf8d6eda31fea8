/*
 * Keeps the pending connections of the user record in step with the reconnect switches and saves
 * the record after each change. Enabling needs a device known at its node and a connection whose
 * settings can be copied; disabling removes the entry by device and node. Dropping a connection's
 * keepdev flag ends in the same removal when this node is the one using the device.
 */
#include "common/Core/Logging.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Session/SessionImpl.h"

// Switching the automatic reconnection of a remote device on and off: the
// pending connection records in the user record.
namespace tarvo {

bool SessionImpl::EnableAutoReconnect(const std::string& device_id, const std::string& node_id,
                                      const std::string& compression) {
  TARVO_LOGGER(logger);
  Json::Value device(Json::objectValue);
  if (!nodes_manager_->GetDeviceInfo(node_id, device_id, device)) {
    logger.Error("Unable to get information about device '%s' at node #%s", device_id.c_str(), node_id.c_str());
    return false;
  }
  Json::Value master_info;
  const std::vector<std::string> connections = device_connections_->FindConnectionsByDevice(node_id, device_id);
  if (!connections.empty()) master_info = device_connections_->GetMasterInfo(connections.front());
  // With no connection found master_info is still null, so this one test covers both a missing
  // connection and one without a server record.
  if (!master_info.isObject() || master_info.empty()) {
    logger.Error("There is no connection established with device '%s' at node #%s; so we won't store this connection.",
                 device_id.c_str(), node_id.c_str());
    return false;
  }
  user_->AddPendingConnection(device, device_id, node_id, compression, JSON::MemberText(master_info, "redid"),
                              JSON::GetBool(master_info, "keepdev", false));
  user_->Save();
  logger.Debug("Enabled auto-reconnect of device '%s' at node #%s", device_id.c_str(), node_id.c_str());
  return true;
}

bool SessionImpl::DisableAutoReconnect(const std::string& device_id, const std::string& node_id) {
  TARVO_LOGGER(logger);
  user_->RemovePendingConnection(device_id, node_id);
  user_->Save();
  logger.Debug("Disabled auto reconnect of device '%s' at node #%s", device_id.c_str(), node_id.c_str());
  return true;
}

// The flag is dropped first, so false can also mean that this worked but the removal was not
// reached. On node "17", a connection with nid_client "17", nid_server "18" and devid "3" removes
// the entry for device "3" at node "18".
bool SessionImpl::DisableConnectionKeepdev(const std::string& connection_id) {
  if (!device_connections_->DisableKeepdev(connection_id)) return false;
  Json::Value info(Json::objectValue);
  if (!device_connections_->GetConnectionInfo(connection_id, info)) return false;
  // Only the node that uses the device reconnects it.
  if (JSON::MemberText(info, "nid_client") != GetNodeId()) return false;
  const std::string device_id = JSON::MemberText(info, "devid");
  const std::string server_node_id = JSON::MemberText(info, "nid_server");
  if (device_id.empty() || server_node_id.empty()) return false;
  return DisableAutoReconnect(device_id, server_node_id);
}

}  // namespace tarvo
