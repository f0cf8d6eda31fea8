#pragma once

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

#include "common/Core/Clock.h"
#include "common/JSON/Connection.h"
#include "common/Session/MasterLink.h"
#include "common/Session/ReconnectQueue.h"
#include "common/Session/SessionInfo.h"
#include "common/Session/Subsystems.h"

namespace tarvo::SessionParts {

// The session's part that brings back by itself a remote device the user
// asked for: it keeps the pending connections in the user record and
// connects them again with "connect_remote_dev" when they reappear. The
// attempts run one at a time on the deferred loop (ReconnectQueue), which
// alone touches the held-back devices; each blocks that loop until the
// account server has answered. Tasks on that loop hold the part weakly.
class AutoReconnect : public std::enable_shared_from_this<AutoReconnect> {
 public:
  // Implemented by the session; any thread.
  class Delegate : public Session::Info, public MasterLink {};

  // `delegate` outlives the deferred loop: the owner terminates it before
  // the delegate goes. The delays wait on `clock`.
  AutoReconnect(const Subsystems& session, std::shared_ptr<Core::Clock> clock, Delegate& delegate);
  AutoReconnect(const AutoReconnect&) = delete;
  AutoReconnect& operator=(const AutoReconnect&) = delete;

  // Starts the deferred loop; a second call only logs.
  void LaunchAutoReconnect();
  // Stops the deferred loop, dropping what is queued on it; a waiting
  // attempt is woken first. Any thread but the deferred loop.
  void TerminateAutoReconnect();
  // Between launch and termination. Any thread.
  bool IsLaunched() { return queue_.IsLaunched(); }

  // Stores the pending connection of a device this node uses now; false
  // when the device or its connection's account-server record is unknown.
  // Session loop.
  bool EnableAutoReconnect(const std::string& device_id, const std::string& node_id, const std::string& compression);
  // Removes the pending connection; always true. Any thread.
  bool DisableAutoReconnect(const std::string& device_id, const std::string& node_id);
  // Ends the connection's keep-device hold and, on the using node, the
  // automatic reconnection of its device. Session loop.
  bool DisableConnectionKeepdev(const std::string& connection_id);

  // Each queues its step on the deferred loop; false when automatic
  // reconnection is not launched. Any thread.
  // Holds the device back until its node can be reached, or a deferral.
  bool DeferAutoReconnect(const std::string& device_id, const std::string& node_id);
  // Attempts every held-back device of the node now.
  bool ReconnectNodeDevices(const std::string& node_id);
  // One "connect_remote_dev" attempt, retried on failure.
  bool DoAutoReconnect(const std::string& device_id, const std::string& node_id);

 private:
  // The steps, on the deferred loop.
  void RunDeferAutoReconnect(const std::string& device_id, const std::string& node_id);
  void RunReconnectNodeDevices(const std::string& node_id);
  void RunAutoReconnect(const std::string& device_id, const std::string& node_id);
  // Sends "connect_remote_dev" and waits for its outcome; the failure
  // reason, empty on success.
  std::optional<std::string> RequestReconnection(const Json::Value& request);

  const Subsystems session_;
  Delegate& delegate_;
  ReconnectQueue queue_;
};

}  // namespace tarvo::SessionParts
