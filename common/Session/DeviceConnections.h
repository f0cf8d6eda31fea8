#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Session/SessionInfo.h"

namespace tarvo {

class BaseDevice;

// The established device connections of a session. Launched at sign-in; it
// keeps running across a lost account-server link.
class Session::DeviceConnections {
 public:
  // Implemented by the session; called from the connections' threads.
  class Delegate : public Session::Info {
   public:
    // The device side of `connection_id` has started (`result` 0) or failed
    // to; `command` is the account server's command that asked for it, kept
    // by StartDeviceServer or StartDeviceClient so that it can be answered.
    virtual void DeviceConnectionWasLaunched(const std::string& connection_id, const Json::Value& command,
                                             int result) = 0;
  };

  // Results of StartDeviceServer and StartDeviceClient.
  static constexpr int kStarted = 0;
  // The using side of a serial port whose virtual port name another
  // connection of this node uses already.
  static constexpr int kComPortBusy = 16;
  static constexpr int kNotRegistered = 19;
  static constexpr int kRefused = 22;
  static constexpr int kNotLaunched = 105;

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

  // Starts ending a connection; false when it is not registered.
  virtual bool Close(const std::string& connection_id) = 0;
  // Starts the sharing side with the local `device`, ending it after
  // `idle_seconds` without use (0: never); `command` is kept for the
  // delegate's report. One of the results above.
  virtual int StartDeviceServer(const std::string& connection_id, const std::string& phase,
                                std::shared_ptr<BaseDevice> device, int idle_seconds,
                                const Json::Value& command) = 0;
  // Starts the using side; as StartDeviceServer.
  virtual int StartDeviceClient(const std::string& connection_id, const std::string& phase, int idle_seconds,
                                const Json::Value& command) = 0;
  // Stops keeping the connection's device across a lost link; false when it
  // is not registered.
  virtual bool DisableKeepdev(const std::string& connection_id) = 0;
  // True while the connection waits for a new link, keeping its device.
  virtual bool IsConnectionReconnecting(const std::string& connection_id) = 0;
  // The first connection, in id order, in which this node uses device
  // `device_id` of node `server_node_id`.
  virtual bool FindClientConnection(const std::string& server_node_id, const std::string& device_id,
                                    std::string& connection_id) = 0;
  // The connection's parameters ("devid", "nid_server", "nid_client",
  // "phase", ...); false when it is not registered.
  virtual bool GetConnectionInfo(const std::string& connection_id, Json::Value& info) = 0;
  // The connection as the account server last reported it; null when none.
  virtual Json::Value GetMasterInfo(const std::string& connection_id) = 0;
  // Registered and not closing.
  virtual bool IsConnectionOpen(const std::string& connection_id) = 0;
  // Its device transport keeps the device across a broken link.
  virtual bool IsKeepingDevice(const std::string& connection_id) = 0;
};

}  // namespace tarvo
