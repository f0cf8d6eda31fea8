/*
 * Node table events update connections and may start an automatic reconnect; connector outcomes
 * become device connections or failure reports; and an ended connection releases its device. Most
 * paths finish the same way: the master is told through reports_ or a direct request, and the
 * desktop clients through control_. Work that must wait is posted to the session's loop with a
 * pointer that keeps the session alive.
 */
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Net/Transport.h"
#include "common/Session/SessionImpl.h"

// The session's side of the events of its parts: the node table's changes
// of nodes, devices, connections and invitations; the device connector's
// outcomes; the device connections' ends and reconnections; and the timer
// that keeps the desktop clients' view of the connections' statistics
// current.
namespace tarvo {
namespace {

constexpr int kServerMode = 1;

// The side that reports a link's progress: the connecting side, and both
// sides of a relayed link.
bool ReportsProgress(const Json::Value& parameters, const std::shared_ptr<IO::Transport>& transport) {
  // No transport gives true. In server mode the answer depends on "redid": empty gives false, so
  // that one side alone reports a direct link, and any text gives true.
  return !transport || transport->GetMode() != kServerMode || !JSON::MemberText(parameters, "redid").empty();
}

}  // namespace

// Without a link to the master the invitation is passed over here and nothing is queued. The
// callbacks only log, so they capture the id and not the session.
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
  // A deleted connection may still be in the making. Cancel is tried first, and only if the
  // connector had nothing to cancel is the connection closed among the established ones.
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

bool SessionImpl::NodesManagerAsksConnectionReconnecting(const std::string& connection_id) {
  return device_connections_->IsConnectionReconnecting(connection_id);
}

bool SessionImpl::NodesManagerAsksConnectionKeepdev(const std::string& connection_id) {
  return device_connections_->IsKeepingDevice(connection_id);
}

// The result of SetMasterInfo is handed back to the node table unchanged.
bool SessionImpl::NodesManagerUpdatesMasterInfo(const std::string& connection_id, const Json::Value& record) {
  return device_connections_->SetMasterInfo(connection_id, record);
}

void SessionImpl::NodesManagerSetsConnectionInfo(const std::string& connection_id, const Json::Value& record) {
  device_connections_->SetDeviceInfo(connection_id, record);
}

// The chat manager hears of each status, while reconnecting concerns "onl" alone.
void SessionImpl::NodesManagerUpdatedNodeStatus(const std::string& node_id, const std::string& status) {
  chat_manager_->Node_StatusChanged(node_id, status);
  if (status != "onl") return;
  // The node is back: its connections that kept their device try again.
  auto self = shared_from_this();
  // Waits for the configured delay before the connections to this node are tried; the captured
  // pointer keeps the session alive until then.
  work_loop_->PostDelayed(parts_.timings.keep_device_retry_ms,
                          [self, node_id] { self->device_connections_->OnKeepdevReconnectToNode(node_id); });
}

// Decides whether a device that appeared should be reconnected. It has to be remote, the reconnect
// queue must be launched, the user must have a pending connection for it, and it must be "onl".
// For a node of another account an accepted invitation is needed too. Each missing condition ends
// the method quietly.
void SessionImpl::NodesManagerUpdatedDeviceVisibility(const std::string& node_id, const std::string& device_id,
                                                      bool appeared) {
  TARVO_LOGGER(logger);
  const bool local = node_id == GetNodeId();
  logger.Debug("%s device %s: '%s' at Node#%s", local ? "Local" : "Remote", appeared ? "Appeared" : "Disappeared",
               device_id.c_str(), node_id.c_str());
  if (local || !appeared || !reconnect_queue_->IsLaunched()) return;
  // Filled by the lookup below; its "redid" member also counts in the choice between deferring and
  // scheduling.
  Json::Value pending;
  if (!user_->GetPendingConnection(device_id, node_id, pending)) return;
  Json::Value device(Json::objectValue);
  if (!nodes_manager_->GetDeviceInfo(node_id, device_id, device) || JSON::MemberText(device, "st") != "onl") return;
  if (!nodes_manager_->IsOwnAccountNode(node_id)) {
    // Another account's device comes back only through an accepted
    // invitation: the first one, in the order of the ids.
    Json::Value invites(Json::objectValue);
    if (!nodes_manager_->GetInviteInfo(node_id, device_id, invites) || !invites.isObject() || invites.empty()) return;
    // The ids are sorted as text, so "i10" comes before "i9". Only this first invitation counts:
    // if it is not accepted, a later accepted one does not help.
    const std::string first = invites.getMemberNames().front();
    if (JSON::MemberText(invites[first], "st") != "accepted") return;
  }
  logger.Info("Look like we should auto-reconnect device '%s' at Node#%s", device_id.c_str(), node_id.c_str());
  // Deferred only if all three hold: the node is not visible, this session has no external IP
  // status, and the pending record has no "redid". If the node is visible, for example, the
  // reconnect is scheduled whatever the other two say.
  const bool deferred = !nodes_manager_->IsNodeVisible(node_id) && !status_flags_.Get(SessionStatus::EXTERNAL_IP) &&
                        JSON::MemberText(pending, "redid").empty();
  if (deferred) {
    logger.Info("Auto-reconnect of device '%s' at Node#%s will be deferred.", device_id.c_str(), node_id.c_str());
    DeferAutoReconnect(device_id, node_id);
  } else {
    logger.Info("Auto-reconnect of device '%s' at Node#%s will be scheduled.", device_id.c_str(), node_id.c_str());
    DoAutoReconnect(device_id, node_id);
  }
}

// A single change reconnects the devices of a node that became visible. A batch also reports
// visibility to the master, as one map. In both cases the clients get a fresh device list for the
// node.
void SessionImpl::NodesManagerUpdatedNodeVisibility(const std::string& node_id, bool visible, bool batch) {
  TARVO_LOGGER(logger);
  logger.Debug("Node#%s is %s", node_id.c_str(), visible ? "visible" : "unvisible");
  if (batch) {
    node_visibility_[node_id] = visible;
    // The report goes out before the reconnects, and so before any request they lead to.
    reports_->SendInfoNodeVisible(node_visibility_);
    for (const auto& [visible_node, reached] : node_visibility_) {
      if (reached) ReconnectNodeDevices(visible_node);
    }
    // Emptied after use, so that the next batch does not report these nodes again.
    node_visibility_.clear();
  } else if (visible) {
    ReconnectNodeDevices(node_id);
  }
  control_->NotifyListDevs(node_id);
}

// A missing transport counts as the client side and is reported with an empty name.
void SessionImpl::DeviceConnectorEstablishedChannel(const std::string& channel_id, const Json::Value& parameters,
                                                    std::shared_ptr<IO::Transport> transport) {
  TARVO_LOGGER(logger);
  const bool server = transport && transport->GetMode() == kServerMode;
  logger.Info("P2P: Channel #%s established (node is %s).", channel_id.c_str(), server ? "Server" : "Client");
  if (ReportsProgress(parameters, transport)) {
    reports_->SendChannelInfo(channel_id, JSON::MemberText(parameters, "phase"), "connected",
                    transport ? transport->GetName() : "");
  }
}

// Hands a new link over to the device connections. "connected" is reported only after Add has
// taken it; if Add refuses, the transport is ended and the same connection is reported as
// disconnected.
void SessionImpl::DeviceConnectorEstablishedConnection(const std::string& connection_id,
                                                       const Json::Value& parameters,
                                                       std::shared_ptr<IO::Transport> transport) {
  TARVO_LOGGER(logger);
  const std::string phase = JSON::MemberText(parameters, "phase");
  const std::string device_id = JSON::MemberText(parameters, "devid");
  const bool server = transport && transport->GetMode() == kServerMode;
  const bool reports = ReportsProgress(parameters, transport);
  logger.Info("P2P: Device connector established %s connection #%s of device '%s'.", server ? "Server" : "Client",
              connection_id.c_str(), device_id.c_str());
  // The pointer is passed and not moved, because the failure path below still needs it to
  // terminate the transport.
  if (device_connections_->Add(connection_id, parameters, transport)) {
    logger.Debug("P2P: Connection #%s of device '%s' moved to 'device connections'.", connection_id.c_str(),
                 device_id.c_str());
    if (reports) reports_->SendConnectionInfo(connection_id, phase, "connected", "OK", 0);
    return;
  }
  logger.Error("P2P: Connection #%s was established but not saved, so terminating...", connection_id.c_str());
  if (transport) transport->Terminate();
  // The same test as for success applies, so the side that stays silent about a good link is
  // silent about this failure too.
  if (reports) reports_->SendConnectionInfo(connection_id, phase, "disconnected", "tcp_error", 0);
  logger.Info("P2P: Connection #%s was terminated.", connection_id.c_str());
}

// There is no transport to tell the sides apart here, so a failure is reported without asking
// ReportsProgress.
void SessionImpl::DeviceConnectorFailedToEstablishChannel(const std::string& channel_id, const std::string& phase,
                                                          int error) {
  TARVO_LOGGER(logger);
  logger.Error("P2P: Device connector failed to establish channel #%s: %d", channel_id.c_str(), error);
  reports_->SendChannelInfo(channel_id, phase, "disconnected", "");
}

void SessionImpl::DeviceConnectorFailedToEstablishConnection(const std::string& connection_id, const std::string&,
                                                             const std::string& phase, int error) {
  TARVO_LOGGER(logger);
  logger.Error("P2P: Device connector faied to establish connection #%s: %d", connection_id.c_str(), error);
  // The duration is 0 because the connection never ran; the error number stays in the log and the
  // master gets the text "tcp_error".
  reports_->SendConnectionInfo(connection_id, phase, "disconnected", "tcp_error", 0);
}

// The master gets the address as text, and the flag tells it whether the id is that of a
// connection or of a channel.
void SessionImpl::DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address,
                                                   uint16_t port, bool is_connection) {
  TARVO_LOGGER(logger);
  const std::string text = address.to_string();
  logger.Info("P2P: Notifying Master Server about our UDP endpoint: %s:%d", text.c_str(), port);
  reports_->SendUdpAddress(id, text, port, is_connection);
}

void SessionImpl::DeviceConnectorUsesChannelForChat(const std::string& node_id,
                                                    std::shared_ptr<IO::Transport> transport) {
  chat_manager_->Channel_HasEstablished(node_id, std::move(transport));
}

// Gives an existing connection its new transport and key. A refusal, for instance, is only logged:
// nothing is reported and no retry starts here.
void SessionImpl::DeviceConnectorReconnectingOK(const std::string& connection_id,
                                                std::shared_ptr<IO::Transport> transport, const std::string& key) {
  TARVO_LOGGER(logger);
  if (device_connections_->SetIoTransport(connection_id, std::move(transport), key)) {
    logger.Debug("P2P: Connection #%s updated with new transport.", connection_id.c_str());
  } else {
    logger.Debug("P2P: Failed to update connection #%s with new transport.", connection_id.c_str());
  }
}

void SessionImpl::DeviceConnectionParametersUpdated(const std::string& connection_id, const Json::Value&) {
  TARVO_LOGGER(logger);
  logger.Debug("P2P: Some parameters of connection #%s were updated", connection_id.c_str());
}

// Cleans up after an ended connection: the master gets the result and the duration, the device is
// released, and the clients see the connection as deleted.
void SessionImpl::DeviceConnectionWasTerminated(const std::string& connection_id, const std::string& device_id,
                                                const std::string& server_node_id, const std::string& phase,
                                                int error, int64_t seconds) {
  TARVO_LOGGER(logger);
  // Stays empty for a normal end with error 0; any other number is reported as "tcp_error".
  std::string reason;
  if (error != 0) {
    logger.Error("P2P: Connection #%s finished with error: %d", connection_id.c_str(), error);
    reason = "tcp_error";
  } else {
    logger.Debug("P2P: Connection #%s finished after %ld seconds", connection_id.c_str(), static_cast<long>(seconds));
  }
  reports_->SendConnectionInfo(connection_id, phase, "disconnected", reason, seconds);
  // Only the node that served the device gives up the claim. On the client side the device belongs
  // to another node, and the registry is left alone.
  if (server_node_id == GetNodeId()) ClearDeviceOwner(device_id);
  control_->NotifyConnectionStatus(connection_id, server_node_id, device_id, "deleted", false);
  // The clients' device list of that node may have been sent while the
  // connection was still ending: it goes again, without the connection.
  control_->NotifyListDevs(server_node_id);
  // Offline, the node table keeps what live connections use; this one is
  // gone now.
  if (!IsActivated()) SwitchToOfflineMode();
}

void SessionImpl::DeviceConnectionReconnectStateChanged(const std::string& connection_id) {
  nodes_manager_->UpdateConnectionReconnectState(connection_id);
}

// The user's wish to end a connection for good: keeping the device is switched off first, then the
// server is told, then the local side closes.
void SessionImpl::DeviceConnectionWantsDisconnect(const std::string& connection_id) {
  TARVO_LOGGER(logger);
  DisableConnectionKeepdev(connection_id);
  logger.Debug("Sending 'disconnect_remote_dev' to server...");
  // Without a master link just the request is left out; the local close below still happens.
  if (std::shared_ptr<JSON::Connection> link = MasterConnection()) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "disconnect_remote_dev";
    request["cid"] = connection_id;
    link->SendRequest(request, nullptr, nullptr);
  }
  device_connections_->Close(connection_id);
}

// False means that no name is stored for this device and node, and the output is then an empty
// string.
bool SessionImpl::DeviceConnectionWantsComportName(const std::string& device_id, const std::string& node_id,
                                                   std::string& name) {
  name = user_->GetComportVirtualName(device_id, node_id);
  return !name.empty();
}

// False if the session is not activated or has no master link; see SendReconnectDevice for what
// happens after the request is sent.
bool SessionImpl::DeviceConnectionWantsReconnect(const std::string& connection_id) {
  return SendReconnectDevice(connection_id);
}

void SessionImpl::OnDeviceConnectionsStatsTimer() {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  // Returning here also ends the chain of timers, since the next one is set at the bottom. It has
  // to be started again after the next activation.
  if (!IsActivated()) return;
  // With no clients the statistics are skipped but the timer goes on, so a client that connects
  // later is served from the next tick.
  if (control_->HasClients()) {
    const std::vector<std::string> connections = device_connections_->GetConnections();
    if (!connections.empty()) logger.Debug("Sending 'connection_status' to all Control clients by timer");
    for (const std::string& connection_id : connections) {
      Json::Value info(Json::objectValue);
      // A connection whose details cannot be read is skipped, and the others are still sent.
      if (!device_connections_->GetConnectionInfo(connection_id, info)) continue;
      // The empty status marks a refresh of the statistics and not a change of state.
      control_->NotifyConnectionStatus(connection_id, JSON::MemberText(info, "nid_server"),
                                       JSON::MemberText(info, "devid"), "", false);
    }
  }
  auto self = shared_from_this();
  // Set after the work is done, so the interval counts from the end of one pass and two passes
  // never overlap.
  work_loop_->PostDelayed(parts_.timings.connection_stats_ms, [self] { self->OnDeviceConnectionsStatsTimer(); });
}

}  // namespace tarvo
