/*
 * Asks the master to link a connection again and repeats the request until it succeeds or no
 * longer makes sense. SendReconnectDevice sends it; on an error the connection is either closed or
 * tried again later through OnKeepdevReconnect, which first checks that it still waits for a link.
 */
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"
#include "common/Session/SessionImpl.h"

// The requests for a new link of a connection that kept its device.
namespace tarvo {

// True means that the request was handed to the link, not that the server agreed; the outcome
// arrives in the callbacks.
bool SessionImpl::SendReconnectDevice(const std::string& connection_id) {
  if (!IsActivated()) return false;
  std::shared_ptr<JSON::Connection> link = MasterConnection();
  if (!link) return false;
  Json::Value request(Json::objectValue);
  request["cmd"] = "reconnect_dev";
  request["cid"] = connection_id;
  // The callbacks hold the session, so it stays alive until the answer has been dealt with.
  auto self = shared_from_this();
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
      [self, connection_id](const std::string& error, const Json::Value&) {
        TARVO_LOGGER(logger);
        logger.Info("Connection %s: Reconnect error: %s", connection_id.c_str(), error.c_str());
        std::shared_ptr<Core::WorkLoop> loop = self->GetWorkLoop();
        if (!loop) return;
        if (error == "connection_not_found") {
          logger.Debug("Connection %s not found: let's close it now.", connection_id.c_str());
          // Posted, so that the connection is closed on the session's loop and not inside the
          // callback.
          loop->Post([self, connection_id] { self->device_connections_->Close(connection_id); });
          return;
        }
        logger.Debug("Try to reconnect connection %s again.", connection_id.c_str());
        // The retry goes through OnKeepdevReconnect, since the connection may have closed or
        // recovered during the delay.
        loop->PostDelayed(self->parts_.timings.reconnect_dev_retry_ms,
                          [self, connection_id] { self->OnKeepdevReconnect(connection_id); });
      });
  return true;
}

void SessionImpl::OnKeepdevReconnect(const std::string& connection_id) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  if (!IsActivated()) return;
  if (!device_connections_->IsConnectionOpen(connection_id)) {
    logger.Debug("Connection %s is no more active", connection_id.c_str());
    return;
  }
  if (!device_connections_->IsConnectionReconnecting(connection_id)) {
    logger.Debug("Connection %s no more waiting reconnect", connection_id.c_str());
    return;
  }
  const std::string peer = device_connections_->GetConnectionPeer(connection_id);
  std::string status;
  status = nodes_manager_->GetNodeStatus(peer);
  // No new timer is set here. The next attempt starts when the node's status becomes "onl" again.
  if (status != "onl") {
    logger.Debug("Connection %s with node %s: node is not online (%s)", connection_id.c_str(), peer.c_str(),
                 status.c_str());
    return;
  }
  SendReconnectDevice(connection_id);
}

}  // namespace tarvo
