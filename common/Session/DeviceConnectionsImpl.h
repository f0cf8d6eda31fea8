#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/DelegateGate.h"
#include "common/Session/DeviceConnections.h"
#include "tolmusb/win/transport/UsbTransport.h"

namespace tarvo::SessionParts {

// What the device connections are made with.
struct DeviceConnectionsOptions {
  // Where each connection's transport gets its translators (USB now; the
  // serial-port translators come through the same interface).
  std::shared_ptr<USB::TranslatorSource> translators;
  USB::Transport::Options transport;
  // Asks the device watcher to read the local device list again after a
  // device was shared or released. Empty: nothing is asked.
  std::function<void()> refresh_devices;
  // Terminate waits at most this long for the connections to end.
  uint64_t terminate_wait_ms = 30000;
};

// The registry of a session's established device connections: one device
// transport per connection, started as the sharing or the using side when
// the account server says so, its reports passed on to the session. Made
// shared: its transports reach it weakly, so a report that comes after the
// owner let go (Terminate's wait is bounded) keeps it until done; it reaches
// the session the same way.
class DeviceConnectionsImpl : public Session::DeviceConnections,
                              public USB::Transport::Delegate,
                              public std::enable_shared_from_this<DeviceConnectionsImpl> {
 public:
  using Delegate = Session::DeviceConnections::Delegate;

  explicit DeviceConnectionsImpl(DeviceConnectionsOptions options);
  ~DeviceConnectionsImpl() override;

  // What the device connector's handshakes offer for these connections'
  // transports: the forms they speak beyond the one every peer speaks. A
  // form both handshakes offered comes back in the parameters of Add.
  static Json::Value HandshakeOffers();

  bool Launch(std::weak_ptr<Delegate> delegate) override;
  void Terminate() override;
  void CancelIncomplete() override;
  std::vector<std::string> GetConnections() override;
  std::vector<std::string> FindConnectionsByDevice(const std::string& server_node_id,
                                                   const std::string& device_id) override;
  void OnKeepdevReconnectAgain() override;
  bool Close(const std::string& connection_id) override;
  int StartDeviceServer(const std::string& connection_id, const std::string& phase, std::shared_ptr<BaseDevice> device,
                        int idle_seconds, const Json::Value& command) override;
  int StartDeviceClient(const std::string& connection_id, const std::string& phase, int idle_seconds,
                        const Json::Value& command) override;
  bool DisableKeepdev(const std::string& connection_id) override;
  bool IsConnectionReconnecting(const std::string& connection_id) override;
  bool FindClientConnection(const std::string& server_node_id, const std::string& device_id,
                            std::string& connection_id) override;
  bool GetConnectionInfo(const std::string& connection_id, Json::Value& info) override;
  Json::Value GetMasterInfo(const std::string& connection_id) override;
  std::vector<std::string> GetConnectionIds() override;
  bool Add(const std::string& connection_id, const Json::Value& parameters,
           std::shared_ptr<IO::Transport> transport) override;
  bool SetIoTransport(const std::string& connection_id, std::shared_ptr<IO::Transport> transport,
                      const std::string& key) override;
  bool SetMasterInfo(const std::string& connection_id, const Json::Value& record) override;
  bool SetDeviceInfo(const std::string& connection_id, const Json::Value& record) override;
  void OnKeepdevReconnectToNode(const std::string& node_id) override;
  std::string GetConnectionPeer(const std::string& connection_id) override;
  bool IsConnectionOpen(const std::string& connection_id) override;
  bool IsKeepingDevice(const std::string& connection_id) override;
  bool GetConnectionStats(const std::string& connection_id, Json::Value& stats) override;
  bool SetCompression(const std::string& connection_id, const std::string& compression) override;
  bool SetComportName(const std::string& node_id, const std::string& device_id, const std::string& name) override;
  std::map<std::string, Json::Value> GetConnectedDevices(const std::string& node_id) override;

  // USB::Transport::Delegate
  void UTLaunched(uint32_t number, int result) override;
  void UTUpdated(uint32_t number, const Json::Value& parameters) override;
  void UTClosed(uint32_t number, int code) override;
  void UTTerminated(uint32_t number, int code) override;
  bool UTWantsReconnect(uint32_t number) override;
  void UTInactivityTimeout(uint32_t number) override;

  // The compression kind of a name: "lz4" 2, "zlib" 1, anything else 0.
  static int CompressionKind(const std::string& name);

 private:
  struct Connection {
    std::string id;
    std::string device_id;
    std::string peer_node_id;
    Json::Value parameters;
    Json::Value start_message{Json::objectValue};
    Json::Value master_info;
    Json::Value device_info;
    std::shared_ptr<USB::Transport> transport;
    std::atomic<bool> closing{false};
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  using DelegateHold = Core::DelegateGate<Delegate>::Hold;

  ConnectionPtr FindConnection(const std::string& connection_id);
  // A member of a record's parameters as text, read under the lock (not
  // held by the caller).
  std::string ParameterText(const Connection& connection, const char* name);
  // A start's common first steps: the record, with the phase and the
  // start message stored; null, with the code to answer, when there is none.
  ConnectionPtr PrepareStart(const std::string& connection_id, const std::string& phase, const Json::Value& command,
                             bool dead_is_error, int& code);
  static std::string IdText(uint32_t number);
  // Ids of the records `keep` selects, in id order.
  std::vector<std::string> Select(const std::function<bool(const Connection&)>& keep);
  void RefreshDevices();
  void RetryReconnecting(const std::function<bool(const Connection&)>& keep);
  bool DoReconnect(const std::string& connection_id);
  // Both empty once the delegate was forgotten. Neither may be asked with
  // the map's lock held: the hold they take may be the last reference to
  // the session.
  std::string OwnNodeId();
  std::shared_ptr<Core::WorkLoop> OwnerLoop();

  const DeviceConnectionsOptions options_;
  std::atomic<bool> launched_{false};

  // Reports to the session pass through it.
  Core::DelegateGate<Delegate> delegate_;

  // Guards the map and each record's parameters, start message,
  // master_info and device_info, which the session loop, the transports'
  // loops and device lists on whichever thread a broadcast runs read and
  // change; taken after the node table's lock, never before.
  std::mutex lock_;
  std::condition_variable emptied_;
  std::map<std::string, ConnectionPtr> connections_;
};

}  // namespace tarvo::SessionParts
