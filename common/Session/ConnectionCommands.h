#pragma once

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

#include "common/Session/AutoReconnect.h"
#include "common/Session/LocalDevices.h"
#include "common/Session/MasterLink.h"
#include "common/Session/MasterReports.h"
#include "common/Session/NodeAddresses.h"
#include "common/Session/SessionInfo.h"
#include "common/Session/Subsystems.h"

namespace tarvo::SessionParts {

// Result of a handler of the account server's commands: a code to answer
// with, or no answer (the handler answers, or nothing is answered).
using CommandResult = std::optional<std::string>;

// The session's part that runs the account server's commands that set up,
// start and stop the channels and device connections between this node and
// its peers. Each handler runs on the session loop and answers with a
// result code, or answers itself; tasks it queues hold their target weakly.
class ConnectionCommands {
 public:
  // Implemented by the session. Session loop.
  class Delegate : public Session::Info, public MasterLink {
   public:
    // Claims a local device for this session (DeviceOwners.h); false while
    // a session of another node serves it.
    virtual bool CommandsClaimDevice(const std::string& device_id) = 0;
  };

  // The parts of the session this one works with.
  struct Owned {
    LocalDevices& devices;
    MasterReports& reports;
    NodeAddresses& addresses;
    AutoReconnect& reconnect;
  };

  // What `owned` names and `delegate` outlive the part.
  ConnectionCommands(const Subsystems& session, const Owned& owned, Delegate& delegate);
  ConnectionCommands(const ConnectionCommands&) = delete;
  ConnectionCommands& operator=(const ConnectionCommands&) = delete;

  CommandResult OnMaster_conn_accept(Json::Value& command);
  CommandResult OnMaster_conn_tcp(Json::Value& command);
  CommandResult OnMaster_conn_udp(Json::Value& command);
  CommandResult OnMaster_conn_share(Json::Value& command);
  CommandResult OnMaster_conn_add_remote(Json::Value& command);
  CommandResult OnMaster_conn_stop(Json::Value& command);
  CommandResult OnMaster_chan_accept(Json::Value& command);
  CommandResult OnMaster_chan_tcp(Json::Value& command);
  CommandResult OnMaster_chan_udp_start(Json::Value& command);
  CommandResult OnMaster_chan_udp(Json::Value& command);
  CommandResult OnMaster_chan_stop(Json::Value& command);
  CommandResult OnMaster_chan_use(Json::Value& command);

 private:
  // Shared steps of the connection and channel commands.
  CommandResult do_connect(const Json::Value& command, bool with_tcp);
  CommandResult do_connect_channel(const Json::Value& command, bool with_tcp);
  // True, with the reason logged, when this node serves `device_id` of the
  // connection and the user locked it.
  bool IsDeviceLockedHere(const std::string& device_id, const std::string& server_node_id, bool debug_level);

  const Subsystems session_;
  const Owned owned_;
  Delegate& delegate_;
};

}  // namespace tarvo::SessionParts
