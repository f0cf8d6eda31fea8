#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Session/SessionInfo.h"

namespace tarvo {
namespace IO {
class Transport;
}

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
    virtual void DeviceConnectionParametersUpdated(const std::string& connection_id,
                                                   const Json::Value& parameters) = 0;
    // The connection ended after `seconds`; `error` 0 for an orderly end.
    virtual void DeviceConnectionWasTerminated(const std::string& connection_id, const std::string& device_id,
                                               const std::string& server_node_id, const std::string& phase,
                                               int error, int64_t seconds) = 0;
    virtual void DeviceConnectionReconnectStateChanged(const std::string& connection_id) = 0;
    // The user of the device asked to end the connection.
    virtual void DeviceConnectionWantsDisconnect(const std::string& connection_id) = 0;
    // The virtual COM port name stored for a remote port; false when none.
    virtual bool DeviceConnectionWantsComportName(const std::string& device_id, const std::string& node_id,
                                                  std::string& name) = 0;
    // A kept connection lost its link; true when the account server was
    // asked for a new one.
    virtual bool DeviceConnectionWantsReconnect(const std::string& connection_id) = 0;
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

  // False when launched already. The delegate is kept weakly, and each
  // report keeps it for as long as it runs: a report Terminate gave up
  // waiting for cannot outlive it. Whatever the delegate reports into must
  // live as long as it does (the session hands in a reference that keeps
  // the whole session).
  virtual bool Launch(std::weak_ptr<Delegate> delegate) = 0;
  // Closes every peer connection and waits for them, with a bound; once it
  // returns, no report reaches the delegate any more.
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
  // Optional, as the next: a part without such connections ignores it.
  virtual void OnKeepdevReconnectAgain() {}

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
  // The registered connections that are not closing.
  virtual std::vector<std::string> GetConnectionIds() = 0;

  // --- What the desktop clients' requests, the statistics and the events use

  // Registers an established connection; false when it is refused.
  virtual bool Add(const std::string& connection_id, const Json::Value& parameters,
                   std::shared_ptr<IO::Transport> transport) = 0;
  // A kept connection continues over a new link with a new key.
  virtual bool SetIoTransport(const std::string& connection_id, std::shared_ptr<IO::Transport> transport,
                              const std::string& key) = 0;
  virtual bool SetMasterInfo(const std::string& connection_id, const Json::Value& record) = 0;
  // The device record of the node table kept with the connection.
  virtual bool SetDeviceInfo(const std::string& connection_id, const Json::Value& record) = 0;
  // Retries the kept connections to one node that wait for a new link.
  virtual void OnKeepdevReconnectToNode(const std::string& /*node_id*/) {}
  // The other node of the connection; empty when unknown.
  virtual std::string GetConnectionPeer(const std::string& connection_id) = 0;

  // Registered and not closing.
  virtual bool IsConnectionOpen(const std::string& connection_id) = 0;
  // Its device transport still keeps the device across a broken link.
  virtual bool IsKeepingDevice(const std::string& connection_id) = 0;
  // "kbytes_in", "kbytes_out", "seconds", "idle_timeout".
  virtual bool GetConnectionStats(const std::string& connection_id, Json::Value& stats) = 0;
  // "no", "zlib" or "lz4".
  virtual bool SetCompression(const std::string& connection_id, const std::string& compression) = 0;
  // Renames the virtual COM port of the live connections of one remote port.
  virtual bool SetComportName(const std::string& node_id, const std::string& device_id, const std::string& name) = 0;
  // Device id -> the device record of each connection this node uses at
  // `node_id`, with "conn" holding that connection's record; connections
  // being closed are left out.
  virtual std::map<std::string, Json::Value> GetConnectedDevices(const std::string& node_id) = 0;
};

}  // namespace tarvo
