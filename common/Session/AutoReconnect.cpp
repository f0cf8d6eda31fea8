/*
 * Stores, defers and repeats requests that reconnect remote devices. The public calls post their
 * steps to queue_; an expired deferral or ReconnectNodeDevices leads to RunReconnectNodeDevices,
 * which queues one attempt per released device. An attempt checks for existing connections and a
 * pending record, lets RequestReconnection send and wait, then uses the failure reason to choose
 * between stopping, a delayed retry and giving up. The pending record ties the attempts together:
 * its retry count sets the delay, and removing it ends the chain. LaunchAutoReconnect comes first,
 * because posts are refused until the loop runs.
 */
#include "common/Session/AutoReconnect.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Session/Control.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/NodesManager.h"

namespace tarvo::SessionParts {
namespace {

// The failure count at which an attempt gives up: counts 1 to 4 lead to another try, and a count
// of 5 removes the pending connection.
constexpr int kMaxRetries = 5;
// How often a waiting attempt looks whether its loop is being stopped.
constexpr uint64_t kStopCheckMs = 100;

// What the handlers of one "connect_remote_dev" saw; each wakes the attempt.
struct ReconnectOutcome {
  // Guards the two result members below; the handlers release it before they post, so a woken
  // attempt does not run straight into a held lock.
  std::mutex lock;
  bool acknowledged = false;
  std::optional<std::string> failure;
  // Counts its posts, so an answer that arrives before the attempt starts to wait is not lost.
  Core::Semaphore woken;
};

}  // namespace

AutoReconnect::AutoReconnect(const Subsystems& session, std::shared_ptr<Core::Clock> clock, Delegate& delegate)
    : session_(session), delegate_(delegate), queue_("defered:" + session.user->GetName(), std::move(clock)) {}

void AutoReconnect::LaunchAutoReconnect() { queue_.Launch(); }

void AutoReconnect::TerminateAutoReconnect() { queue_.Terminate(); }

bool AutoReconnect::EnableAutoReconnect(const std::string& device_id, const std::string& node_id,
                                        const std::string& compression) {
  TARVO_LOGGER(logger);
  Json::Value device(Json::objectValue);
  bool known = false;
  known = session_.nodes_manager->GetDeviceInfo(node_id, device_id, device);
  if (!known) {
    logger.Error("Unable to get information about device '%s' at node #%s", device_id.c_str(), node_id.c_str());
    return false;
  }
  Json::Value master;
  const std::vector<std::string> connections = session_.device_connections->FindConnectionsByDevice(node_id, device_id);
  // Without a listed connection `master` stays null and the check below refuses the device.
  if (!connections.empty()) master = session_.device_connections->GetMasterInfo(connections.front());
  if (!master.isObject() || master.empty()) {
    logger.Error("There is no connection established with device '%s' at node #%s; so we won't store this connection.",
                 device_id.c_str(), node_id.c_str());
    return false;
  }
  // The redirector id and the keep-device flag come from the connection's account-server record,
  // but the compression is the caller's, even where that record names another.
  session_.user->AddPendingConnection(device, device_id, node_id, compression, JSON::MemberText(master, "redid"),
                                      JSON::GetBool(master, "keepdev", false));
  session_.user->Save();
  logger.Debug("Enabled auto-reconnect of device '%s' at node #%s", device_id.c_str(), node_id.c_str());
  return true;
}

bool AutoReconnect::DisableAutoReconnect(const std::string& device_id, const std::string& node_id) {
  TARVO_LOGGER(logger);
  session_.user->RemovePendingConnection(device_id, node_id);
  session_.user->Save();
  logger.Debug("Disabled auto reconnect of device '%s' at node #%s", device_id.c_str(), node_id.c_str());
  return true;
}

bool AutoReconnect::DisableConnectionKeepdev(const std::string& connection_id) {
  // The hold is ended before the checks below, so a false from one of them does not mean that
  // nothing changed.
  if (!session_.device_connections->DisableKeepdev(connection_id)) return false;
  Json::Value record(Json::objectValue);
  if (!session_.device_connections->GetConnectionInfo(connection_id, record)) return false;
  // The pending connection belongs to the node that uses the device. A node that merely serves it
  // has no reconnection to end and stops here.
  if (JSON::MemberText(record, "nid_client") != delegate_.GetNodeId()) return false;
  const std::string device_id = JSON::MemberText(record, "devid");
  const std::string server_node_id = JSON::MemberText(record, "nid_server");
  if (device_id.empty() || server_node_id.empty()) return false;
  return DisableAutoReconnect(device_id, server_node_id);
}

bool AutoReconnect::DeferAutoReconnect(const std::string& device_id, const std::string& node_id) {
  std::weak_ptr<AutoReconnect> weak = weak_from_this();
  return queue_.Post([weak, device_id, node_id] {
    if (auto self = weak.lock()) self->RunDeferAutoReconnect(device_id, node_id);
  });
}

bool AutoReconnect::ReconnectNodeDevices(const std::string& node_id) {
  std::weak_ptr<AutoReconnect> weak = weak_from_this();
  return queue_.Post([weak, node_id] {
    if (auto self = weak.lock()) self->RunReconnectNodeDevices(node_id);
  });
}

bool AutoReconnect::DoAutoReconnect(const std::string& device_id, const std::string& node_id) {
  std::weak_ptr<AutoReconnect> weak = weak_from_this();
  return queue_.Post([weak, device_id, node_id] {
    if (auto self = weak.lock()) self->RunAutoReconnect(device_id, node_id);
  });
}

void AutoReconnect::RunDeferAutoReconnect(const std::string& device_id, const std::string& node_id) {
  // Every deferral of the node starts its wait again.
  std::weak_ptr<AutoReconnect> weak = weak_from_this();
  // The timer and ReconnectNodeDevices end in the same step, so a device is released the same way
  // whether the wait ran out or the node came back.
  queue_.Hold(node_id, device_id, session_.timings.auto_reconnect_deferral_ms, [weak, node_id] {
    if (auto self = weak.lock()) self->RunReconnectNodeDevices(node_id);
  });
}

void AutoReconnect::RunReconnectNodeDevices(const std::string& node_id) {
  // Each device gets a queued task of its own instead of a direct call, so other tasks on the loop
  // can run between two blocking attempts.
  for (const std::string& device_id : queue_.Release(node_id)) DoAutoReconnect(device_id, node_id);
}

void AutoReconnect::RunAutoReconnect(const std::string& device_id, const std::string& node_id) {
  // The attempt blocks its thread while it waits for the server, so it must run on the deferred
  // loop and nowhere else.
  queue_.CheckOnLoop();
  TARVO_LOGGER(logger);
  Json::Value connections(Json::objectValue);
  // A node that went offline leaves its devices' connection lists empty,
  // not gone: only a listed connection holds the device.
  const bool connected_elsewhere =
      session_.nodes_manager->GetConnectionInfo(node_id, device_id, connections) && !connections.empty();
  if (connected_elsewhere) {
    const Json::Value first = connections.isObject() && !connections.empty()
                                  ? connections[connections.getMemberNames().front()]
                                  : Json::Value();
    logger.Error("Connection to device '%s' at Node#%s was already established by Node#%s.", device_id.c_str(),
                 node_id.c_str(), JSON::MemberText(first, "nid_client").c_str());
    return;
  }
  Json::Value pending;
  // Looked up again on each retry: when DisableAutoReconnect removes the record during a retry
  // delay, the delayed task still fires but ends here.
  if (!session_.user->GetPendingConnection(device_id, node_id, pending)) {
    logger.Error("There is no registered pending connection at Node#%s of device '%s'", node_id.c_str(),
                 device_id.c_str());
    return;
  }
  std::string connection_id;
  if (session_.device_connections->FindClientConnection(node_id, device_id, connection_id)) {
    logger.Warning("Connection to device '%s' at Node#%s was already established: #%s.", device_id.c_str(),
                   node_id.c_str(), connection_id.c_str());
    return;
  }
  logger.Info("Auto-reconnecting device '%s' at Node#%s...", device_id.c_str(), node_id.c_str());
  Json::Value request;
  request["cmd"] = "connect_remote_dev";
  request["devid"] = device_id;
  request["nid_client"] = delegate_.GetNodeId();
  request["nid_server"] = node_id;
  request["zip"] = JSON::MemberText(pending, "zip");
  request["restore"] = true;
  // Copied as stored; a record without the member produces a request without it.
  if (pending.isMember("keepdev")) request["keepdev"] = pending["keepdev"];

  const std::optional<std::string> failure = RequestReconnection(request);
  // No failure covers success, a missing link, a stopping loop and an answer without
  // acknowledgement. None of these counts as a retry, and the pending record stays.
  if (!failure) return;
  logger.Error("Server did not acknowledged 'connect_remote_dev' request: %s", failure->c_str());
  // Counted and saved before the reason is examined, so the failures that return just below are
  // counted too.
  const int retries = session_.user->IncrementPendingRetries(device_id, node_id);
  session_.user->Save();
  // For these two reasons the record stays but no timer is set; a later deferral or direct call
  // has to start the next attempt.
  if (*failure == "already_exists" || *failure == "device_not_found") return;
  // The delay grows with the count: with a step of 10000 ms, failures 1 to 4 wait 10, 20, 30 and
  // 40 seconds. The fifth failure, or "device_busy" at whatever count, falls through to the
  // removal below.
  if (retries < kMaxRetries && *failure != "device_busy") {
    std::weak_ptr<AutoReconnect> weak = weak_from_this();
    // A delayed task leaves the loop free for other devices, which sleeping here would not.
    queue_.PostDelayed(retries * session_.timings.auto_reconnect_retry_step_ms, [weak, device_id, node_id] {
      if (auto self = weak.lock()) self->RunAutoReconnect(device_id, node_id);
    });
    return;
  }
  // The record goes before the device list is announced, so whoever reacts to the notice finds the
  // pending connection already removed.
  DisableAutoReconnect(device_id, node_id);
  session_.control->NotifyListDevs(node_id);
}

std::optional<std::string> AutoReconnect::RequestReconnection(const Json::Value& request) {
  TARVO_LOGGER(logger);
  const std::shared_ptr<JSON::Connection> link = delegate_.MasterConnection();
  if (!link) {
    // Only a signed-in session attempts; one that lost its link meanwhile
    // neither sends nor counts the attempt.
    logger.Warning("No connection to Master: 'connect_remote_dev' is not sent.");
    return std::nullopt;
  }
  // Shared with the handlers, because this call can return while the loop is stopping and an
  // answer may still arrive afterwards.
  auto outcome = std::make_shared<ReconnectOutcome>();
  logger.Debug("Sending 'connect_remote_dev' to server...");
  // The handlers are, in order, for the acknowledgement, the final response and an error. Each
  // posts once, so an acknowledged request that completes gives two posts.
  link->SendRequest(
      request,
      [outcome](const Json::Value&) {
        {
          std::lock_guard<std::mutex> hold(outcome->lock);
          outcome->acknowledged = true;
        }
        outcome->woken.Post();
      },
      [outcome](const Json::Value&) { outcome->woken.Post(); },
      [outcome](const std::string& error, const Json::Value&) {
        {
          std::lock_guard<std::mutex> hold(outcome->lock);
          outcome->failure = error;
        }
        outcome->woken.Post();
      });
  logger.Debug("Waiting for ACK on 'connect_remote_dev'...");
  // Sleeps in slices of kStopCheckMs, so a terminating loop is noticed about 100 ms later at most.
  // True means that a handler posted, false that the loop is stopping.
  const auto wait = [this, &outcome] {
    while (!outcome->woken.TimedWait(kStopCheckMs)) {
      if (queue_.IsStopping()) return false;
    }
    return true;
  };
  if (!wait()) return std::nullopt;
  bool acknowledged = false;
  {
    std::lock_guard<std::mutex> hold(outcome->lock);
    // An error that followed the acknowledgement before this read already ends the attempt, so a
    // second wait is not needed.
    acknowledged = outcome->acknowledged && !outcome->failure;
  }
  if (acknowledged) {
    logger.Debug("Waiting for response on 'connect_remote_dev'...");
    // Takes the second post, from the response or the error; if that has already come, this
    // returns at once.
    if (!wait()) return std::nullopt;
    std::lock_guard<std::mutex> hold(outcome->lock);
    if (!outcome->failure) logger.Debug("Reconnecting complete successfully.");
  }
  // The guard in the block above ended with that block, so taking the same non-recursive mutex
  // again here does not deadlock.
  std::lock_guard<std::mutex> hold(outcome->lock);
  return outcome->failure;
}

}  // namespace tarvo::SessionParts
