#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/Session/AutoReconnect.h"
#include "common/Session/DeviceConnections.h"
#include "common/Session/DeviceConnector.h"
#include "common/Session/ForwardsInfo.h"
#include "common/Session/MasterLink.h"
#include "common/Session/MasterReports.h"
#include "common/Session/Subsystems.h"

namespace tarvo::SessionParts {

// The session's part that answers the events of the peer links, as the
// delegate of the device connector and of the device connections: the
// connector's outcomes and the connections' ends and reconnections are
// reported to the account server and the clients; a kept connection asks
// the server for a new link ("reconnect_dev"); and a timer keeps the
// clients' view of the connections' statistics current. The connector's
// events arrive on the session loop, the connections' on their own threads,
// each keeping the session until done; tasks it queues on the session loop
// hold it weakly.
class ConnectionEvents : public ForwardsInfo<Session::DeviceConnector::Delegate, Session::DeviceConnections::Delegate>,
                         public std::enable_shared_from_this<ConnectionEvents> {
 public:
  // Implemented by the session; any thread.
  class Delegate : public Session::Info, public MasterLink {
   public:
    // A connection ended while not signed in: the node table keeps only
    // what live connections use.
    virtual void ConnectionEventsEndedOffline() = 0;
  };

  // `reports`, `reconnect` and `delegate` outlive the part.
  ConnectionEvents(const Subsystems& session, MasterReports& reports, AutoReconnect& reconnect, Delegate& delegate);

  // Session::DeviceConnector::Delegate
  void DeviceConnectorEstablishedChannel(const std::string& channel_id, const Json::Value& parameters,
                                         std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorEstablishedConnection(const std::string& connection_id, const Json::Value& parameters,
                                            std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorFailedToEstablishChannel(const std::string& channel_id, const std::string& phase,
                                               int error) override;
  void DeviceConnectorFailedToEstablishConnection(const std::string& connection_id, const std::string& device_id,
                                                  const std::string& phase, int error) override;
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, const Net::NATT::IPv4& address, uint16_t port,
                                        bool is_connection) override;
  void DeviceConnectorUsesChannelForChat(const std::string& node_id, std::shared_ptr<IO::Transport> transport) override;
  void DeviceConnectorReconnectingOK(const std::string& connection_id, std::shared_ptr<IO::Transport> transport,
                                     const std::string& key) override;

  // Session::DeviceConnections::Delegate
  // Answers the kept "conn_share" or "conn_add_remote" with the result's
  // code. Any thread.
  void DeviceConnectionWasLaunched(const std::string& connection_id, const Json::Value& command, int result) override;
  void DeviceConnectionParametersUpdated(const std::string& connection_id, const Json::Value& parameters) override;
  void DeviceConnectionWasTerminated(const std::string& connection_id, const std::string& device_id,
                                     const std::string& server_node_id, const std::string& phase, int error,
                                     int64_t seconds) override;
  void DeviceConnectionReconnectStateChanged(const std::string& connection_id) override;
  void DeviceConnectionWantsDisconnect(const std::string& connection_id) override;
  bool DeviceConnectionWantsComportName(const std::string& device_id, const std::string& node_id,
                                        std::string& name) override;
  bool DeviceConnectionWantsReconnect(const std::string& connection_id) override;

  // "reconnect_dev" for a kept connection; false when not signed in or
  // without a link. A failure is retried on the session loop.
  bool SendReconnectDevice(const std::string& connection_id);
  // The retry of "reconnect_dev" while the connection still waits for it
  // and its peer is online. Session loop.
  void OnKeepdevReconnect(const std::string& connection_id);
  // Shows the clients the current statistics of every connection and
  // queues the next run while signed in. Session loop.
  void OnDeviceConnectionsStatsTimer();
  // Queues the first run of the statistics timer. Any thread.
  void StartStatsTimer();

 private:
  const Subsystems session_;
  MasterReports& reports_;
  AutoReconnect& reconnect_;
  Delegate& delegate_;
};

}  // namespace tarvo::SessionParts
