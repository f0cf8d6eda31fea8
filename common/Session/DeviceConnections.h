#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "common/Session/SessionInfo.h"

namespace tarvo {

// The established device connections of a session. Launched at sign-in; it
// keeps running across a lost account-server link.
class Session::DeviceConnections {
 public:
  // Implemented by the session; called from the connections' threads.
  class Delegate : public Session::Info {};

  virtual ~DeviceConnections() = default;

  // False when launched already.
  virtual bool Launch(Delegate* delegate) = 0;
  // Closes every peer connection and waits for them.
  virtual void Terminate() = 0;
  // Closes the connections that were registered but never started.
  virtual void CancelIncomplete() = 0;
  // Every registered connection id.
  virtual std::vector<std::string> GetConnections() = 0;
  // The connections whose serving node is `server_node_id` and whose
  // device is `device_id`.
  virtual std::vector<std::string> FindConnectionsByDevice(const std::string& server_node_id,
                                                           const std::string& device_id) = 0;
  // Retries the connections that wait to be reconnected keeping their device.
  virtual void OnKeepdevReconnectAgain() = 0;
  // Copies the connection's parameters ("devid", "nid_server", "nid_client",
  // ...) into `info`; false when the connection is not registered.
  virtual bool GetConnectionInfo(const std::string& connection_id, Json::Value& info) = 0;
  // The registered connections that are not closing.
  virtual std::vector<std::string> GetConnectionIds() = 0;
  // The account server's record kept with a connection; null when unknown.
  virtual Json::Value GetMasterInfo(const std::string& connection_id) = 0;
  // Registered and not closing.
  virtual bool IsConnectionOpen(const std::string& connection_id) = 0;
  // Its device transport keeps the device across a broken link.
  virtual bool IsKeepingDevice(const std::string& connection_id) = 0;
};

}  // namespace tarvo
