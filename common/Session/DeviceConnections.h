#pragma once

#include <json/value.h>

#include <map>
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

  // --- What the desktop clients' requests use -----------------------------

  // Starts closing one connection; false for an unknown id.
  virtual bool Close(const std::string& connection_id) = 0;
  // The connection's parameters ("devid", "nid_server", "nid_client",
  // "zip", "redid", ...); false for an unknown id.
  virtual bool GetConnectionInfo(const std::string& connection_id, Json::Value& info) = 0;
  // The account server's record kept with the connection; null when unknown.
  virtual Json::Value GetMasterInfo(const std::string& connection_id) = 0;
  // Registered and not closing.
  virtual bool IsConnectionOpen(const std::string& connection_id) = 0;
  // Its device transport still keeps the device across a broken link.
  virtual bool IsKeepingDevice(const std::string& connection_id) = 0;
  // "kbytes_in", "kbytes_out", "seconds", "idle_timeout".
  virtual bool GetConnectionStats(const std::string& connection_id, Json::Value& stats) = 0;
  // "no", "zlib" or "lz4".
  virtual bool SetCompression(const std::string& connection_id, const std::string& compression) = 0;
  // The device is no longer kept across a broken link; false when unknown.
  virtual bool DisableKeepdev(const std::string& connection_id) = 0;
  // Renames the virtual COM port of the live connections of one remote port.
  virtual bool SetComportName(const std::string& node_id, const std::string& device_id, const std::string& name) = 0;
  // Device id -> the device record of each connection this node uses at
  // `node_id`, with "conn" holding that connection's record.
  virtual std::map<std::string, Json::Value> GetConnectedDevices(const std::string& node_id) = 0;
};

}  // namespace tarvo
