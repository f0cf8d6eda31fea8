/*
 * Turns the outcomes of peer links into reports to the account server, updates to the clients and
 * changes in the table of device connections. A new link is stored first and reported afterwards,
 * so the report tells whether it was kept; an end runs the other way, from the report through the
 * owner record to the clients. Reconnecting is a cycle: SendReconnectDevice asks the server, an
 * error queues OnKeepdevReconnect after a delay, and that checks the connection again before
 * asking once more. The statistics timer is a second cycle, which queues itself again while the
 * session is activated.
 */
#include "common/Session/ConnectionEvents.h"

#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Net/Transport.h"
#include "common/Session/ChatManager.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceOwners.h"
#include "common/Session/LaunchResult.h"
#include "common/Session/NodesManager.h"

namespace tarvo::SessionParts {
namespace {

// The value of GetMode() that marks the server end of a link; the code here treats any other value
// as the client end.
constexpr int kServerMode = 1;

// The side that reports a link's progress: the connecting side, and both
// sides of a relayed link.
bool ReportsProgress(const Json::Value& parameters, const std::shared_ptr<IO::Transport>& transport) {
  // The null test comes first because GetMode() can't be called without a transport, and a missing
  // transport counts as reporting. For mode 1 with an empty "redid" the result is false, so the
  // server end of a direct link stays silent; mode 1 with "redid" set to "r1" gives true.
  return !transport || transport->GetMode() != kServerMode || !JSON::MemberText(parameters, "redid").empty();
}

}  // namespace

ConnectionEvents::ConnectionEvents(const Subsystems& session, MasterReports& reports, AutoReconnect& reconnect,
                                   Delegate& delegate)
    : ForwardsInfo(delegate), session_(session), reports_(reports), reconnect_(reconnect), delegate_(delegate) {}

void ConnectionEvents::DeviceConnectorEstablishedChannel(const std::string& channel_id, const Json::Value& parameters,
                                                         std::shared_ptr<IO::Transport> transport) {
  TARVO_LOGGER(logger);
  // Without a transport this is false, so the log says "Client"; the report below is still sent
  // then, with an empty transport name.
  const bool server = transport && transport->GetMode() == kServerMode;
  logger.Info("P2P: Channel #%s established (node is %s).", channel_id.c_str(), server ? "Server" : "Client");
  if (ReportsProgress(parameters, transport)) {
    reports_.SendChannelInfo(channel_id, JSON::MemberText(parameters, "phase"), "connected",
                             transport ? transport->GetName() : "");
  }
}

void ConnectionEvents::DeviceConnectorEstablishedConnection(const std::string& connection_id,
                                                            const Json::Value& parameters,
                                                            std::shared_ptr<IO::Transport> transport) {
  TARVO_LOGGER(logger);
  const std::string phase = JSON::MemberText(parameters, "phase");
  const std::string device_id = JSON::MemberText(parameters, "devid");
  const bool server = transport && transport->GetMode() == kServerMode;
  // Worked out once, before the connection is stored, so that success and failure below follow the
  // same decision about who reports.
  const bool reports = ReportsProgress(parameters, transport);
  logger.Info("P2P: Device connector established %s connection #%s of device '%s'.", server ? "Server" : "Client",
              connection_id.c_str(), device_id.c_str());
  // Add() decides the outcome: only a stored connection is reported as "connected". The transport
  // is passed without a move because the failure path still needs it.
  if (session_.device_connections->Add(connection_id, parameters, transport)) {
    logger.Debug("P2P: Connection #%s of device '%s' moved to 'device connections'.", connection_id.c_str(),
                 device_id.c_str());
    if (reports) reports_.SendConnectionInfo(connection_id, phase, "connected", "OK", 0);
    return;
  }
  logger.Error("P2P: Connection #%s was established but not saved, so terminating...", connection_id.c_str());
  // Nothing has taken charge of the link at this point, so it is ended here, before the server is
  // told "disconnected".
  if (transport) transport->Terminate();
  if (reports) reports_.SendConnectionInfo(connection_id, phase, "disconnected", "tcp_error", 0);
  logger.Info("P2P: Connection #%s was terminated.", connection_id.c_str());
}

// There is no transport or parameter set to put to ReportsProgress here, so a failure is reported
// without that test. The error number goes to the log only.
void ConnectionEvents::DeviceConnectorFailedToEstablishChannel(const std::string& channel_id, const std::string& phase,
                                                               int error) {
  TARVO_LOGGER(logger);
  logger.Error("P2P: Device connector failed to establish channel #%s: %d", channel_id.c_str(), error);
  reports_.SendChannelInfo(channel_id, phase, "disconnected", "");
}

void ConnectionEvents::DeviceConnectorFailedToEstablishConnection(const std::string& connection_id, const std::string&,
                                                                  const std::string& phase, int error) {
  TARVO_LOGGER(logger);
  logger.Error("P2P: Device connector faied to establish connection #%s: %d", connection_id.c_str(), error);
  // The report carries the fixed reason "tcp_error" and zero seconds whatever the error was; the
  // number itself is only logged.
  reports_.SendConnectionInfo(connection_id, phase, "disconnected", "tcp_error", 0);
}

void ConnectionEvents::DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address,
                                                        uint16_t port, bool is_connection) {
  TARVO_LOGGER(logger);
  const std::string text = address.to_string();
  logger.Info("P2P: Notifying Master Server about our UDP endpoint: %s:%d", text.c_str(), port);
  reports_.SendUdpAddress(id, text, port, is_connection);
}

void ConnectionEvents::DeviceConnectorUsesChannelForChat(const std::string& node_id,
                                                         std::shared_ptr<IO::Transport> transport) {
  session_.chat_manager->Channel_HasEstablished(node_id, std::move(transport));
}

void ConnectionEvents::DeviceConnectorReconnectingOK(const std::string& connection_id,
                                                     std::shared_ptr<IO::Transport> transport, const std::string& key) {
  TARVO_LOGGER(logger);
  // The transport is moved away here, so after a refusal this method has nothing left to retry
  // with or to close, and only logs it.
  if (session_.device_connections->SetIoTransport(connection_id, std::move(transport), key)) {
    logger.Debug("P2P: Connection #%s updated with new transport.", connection_id.c_str());
  } else {
    logger.Debug("P2P: Failed to update connection #%s with new transport.", connection_id.c_str());
  }
}

void ConnectionEvents::DeviceConnectionWasLaunched(const std::string& connection_id, const Json::Value& command,
                                                   int result) {
  TARVO_LOGGER(logger);
  logger.Debug("USB Device Server for connection #%s %s", connection_id.c_str(),
               result == 0 ? "started" : "failed to start");
  // The command is answered whether or not the launch worked, with the result turned into a reply
  // code; zero is the one value logged as started.
  delegate_.RespondToMaster(command, LaunchResultCode(result));
}

void ConnectionEvents::DeviceConnectionParametersUpdated(const std::string& connection_id, const Json::Value&) {
  TARVO_LOGGER(logger);
  logger.Debug("P2P: Some parameters of connection #%s were updated", connection_id.c_str());
}

void ConnectionEvents::DeviceConnectionWasTerminated(const std::string& connection_id, const std::string& device_id,
                                                     const std::string& server_node_id, const std::string& phase,
                                                     int error, int64_t seconds) {
  TARVO_LOGGER(logger);
  // Stays empty for an end without error, so the server can tell that from "tcp_error". Both cases
  // report the seconds the connection lasted.
  std::string reason;
  if (error != 0) {
    logger.Error("P2P: Connection #%s finished with error: %d", connection_id.c_str(), error);
    reason = "tcp_error";
  } else {
    logger.Debug("P2P: Connection #%s finished after %ld seconds", connection_id.c_str(), static_cast<long>(seconds));
  }
  reports_.SendConnectionInfo(connection_id, phase, "disconnected", reason, seconds);
  // The owner is cleared only when this node was the one serving the device; the end of a
  // connection to another node's device leaves the record alone.
  if (server_node_id == GetNodeId()) DeviceOwners::ClearDeviceOwner(device_id);
  session_.control->NotifyConnectionStatus(connection_id, server_node_id, device_id, "deleted", false);
  // The clients' device list of that node may have been sent while the
  // connection was still ending: it goes again, without the connection.
  session_.control->NotifyListDevs(server_node_id);
  // Offline, the node table keeps what live connections use; this one is
  // gone now.
  if (!delegate_.IsActivated()) delegate_.ConnectionEventsEndedOffline();
}

void ConnectionEvents::DeviceConnectionReconnectStateChanged(const std::string& connection_id) {
  session_.nodes_manager->UpdateConnectionReconnectState(connection_id);
}

void ConnectionEvents::DeviceConnectionWantsDisconnect(const std::string& connection_id) {
  TARVO_LOGGER(logger);
  // Keepdev is switched off before the server is asked and before the connection is closed, so
  // neither step runs with it still on.
  reconnect_.DisableConnectionKeepdev(connection_id);
  logger.Debug("Sending 'disconnect_remote_dev' to server...");
  // Without a link to the server the request is skipped, yet the connection is still closed below.
  // No callbacks are passed, so the close doesn't wait for an answer.
  if (std::shared_ptr<JSON::Connection> link = delegate_.MasterConnection()) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "disconnect_remote_dev";
    request["cid"] = connection_id;
    link->SendRequest(request, nullptr, nullptr);
  }
  session_.device_connections->Close(connection_id);
}

bool ConnectionEvents::DeviceConnectionWantsComportName(const std::string& device_id, const std::string& node_id,
                                                        std::string& name) {
  // The output is overwritten even when no name is found; it is then empty and the result is
  // false.
  name = session_.user->GetComportVirtualName(device_id, node_id);
  return !name.empty();
}

// True means that the request was handed to the link, not that the connection is back.
bool ConnectionEvents::DeviceConnectionWantsReconnect(const std::string& connection_id) {
  return SendReconnectDevice(connection_id);
}

void ConnectionEvents::OnDeviceConnectionsStatsTimer() {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  // Returning here queues no further run, so the cycle ends and StartStatsTimer has to be called
  // again to revive it.
  if (!delegate_.IsActivated()) return;
  // Without clients the round is skipped but the next run is still queued, so clients that join
  // later get updates without a new start.
  if (session_.control->HasClients()) {
    const std::vector<std::string> connections = session_.device_connections->GetConnections();
    if (!connections.empty()) logger.Debug("Sending 'connection_status' to all Control clients by timer");
    for (const std::string& connection_id : connections) {
      Json::Value info(Json::objectValue);
      // The list of ids was taken earlier, so a connection may have gone since; it is skipped and
      // the rest are still shown.
      if (!session_.device_connections->GetConnectionInfo(connection_id, info)) continue;
      session_.control->NotifyConnectionStatus(connection_id, JSON::MemberText(info, "nid_server"),
                                               JSON::MemberText(info, "devid"), "", false);
    }
  }
  // Queued after the work, so the gap between rounds is the delay plus the time a round takes: a
  // 1000 ms delay and a 50 ms round give about 1050 ms.
  StartStatsTimer();
}

void ConnectionEvents::StartStatsTimer() {
  // Needs an object already owned by a shared_ptr: called from the constructor, this would be
  // empty and the timer would do nothing. Each call starts a cycle of its own, so a second call
  // while one runs adds a second stream of updates.
  const std::weak_ptr<ConnectionEvents> weak = weak_from_this();
  session_.loop->PostDelayed(session_.timings.connection_stats_ms, [weak] {
    if (const auto self = weak.lock()) self->OnDeviceConnectionsStatsTimer();
  });
}

bool ConnectionEvents::SendReconnectDevice(const std::string& connection_id) {
  if (!delegate_.IsActivated()) return false;
  std::shared_ptr<JSON::Connection> link = delegate_.MasterConnection();
  if (!link) return false;
  Json::Value request(Json::objectValue);
  request["cmd"] = "reconnect_dev";
  request["cid"] = connection_id;
  const std::weak_ptr<ConnectionEvents> weak = weak_from_this();
  // The first two callbacks only log. The error callback drives the retry, and it passes its work
  // to the session loop instead of touching the connections itself.
  link->SendRequest(
      request,
      [](const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Debug("ACK");
      },
      [](const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Debug("OK");
      },
      [weak, connection_id](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Info("Connection %s: Reconnect error: %s", connection_id.c_str(), error.c_str());
        const auto self = weak.lock();
        if (!self) return;
        const std::shared_ptr<Core::WorkLoop>& loop = self->session_.loop;
        // The server no longer knows this connection, so asking again can't help and it is closed.
        // Any other error is taken as temporary and leads to a retry.
        if (error == "connection_not_found") {
          logger.Debug("Connection %s not found: let's close it now.", connection_id.c_str());
          loop->Post([weak, connection_id] {
            if (const auto alive = weak.lock()) alive->session_.device_connections->Close(connection_id);
          });
          return;
        }
        logger.Debug("Try to reconnect connection %s again.", connection_id.c_str());
        // There is no limit on attempts: the cycle goes on until a request brings no error or a
        // check in OnKeepdevReconnect stops it.
        loop->PostDelayed(self->session_.timings.reconnect_dev_retry_ms, [weak, connection_id] {
          if (const auto alive = weak.lock()) alive->OnKeepdevReconnect(connection_id);
        });
      });
  return true;
}

// Checks everything afresh because the state may have changed during the delay. Each early return
// ends the cycle, since only another failed request would queue the next attempt.
void ConnectionEvents::OnKeepdevReconnect(const std::string& connection_id) {
  TARVO_CHECK_ON_LOOP(session_.loop);
  TARVO_LOGGER(logger);
  if (!delegate_.IsActivated()) return;
  if (!session_.device_connections->IsConnectionOpen(connection_id)) {
    logger.Debug("Connection %s is no more active", connection_id.c_str());
    return;
  }
  // The connection may have got its new transport in the meantime; another request would then
  // disturb a link that no longer waits for one.
  if (!session_.device_connections->IsConnectionReconnecting(connection_id)) {
    logger.Debug("Connection %s no more waiting reconnect", connection_id.c_str());
    return;
  }
  const std::string peer = session_.device_connections->GetConnectionPeer(connection_id);
  const std::string status = session_.nodes_manager->GetNodeStatus(peer);
  if (status != "onl") {
    logger.Debug("Connection %s with node %s: node is not online (%s)", connection_id.c_str(), peer.c_str(),
                 status.c_str());
    return;
  }
  // The result can be ignored: false means that no request went out, so no error callback follows
  // and the cycle ends here.
  SendReconnectDevice(connection_id);
}

}  // namespace tarvo::SessionParts
